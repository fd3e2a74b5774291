/*
 * Keeps the path and the closing line in two static buffers, which the setters fill and the ends
 * of the run read through plain pointers.
 */
#include "process/end_duties.h"

#include "process/signal_safe.h"

#include <climits>

namespace tidelink {

namespace {

FixedText<PATH_MAX> removePath;
FixedText<2048> noticeText;

}  // namespace

void removeAtEnd(const char* path, const char* notice) {
    const bool kept = removePath.set(path, false);
    // set() also returns true for nullptr, hence the test of `path`; without a kept path the
    // notice is cleared.
    sayAtEnd(path != nullptr && kept ? notice : nullptr);
}

void sayAtEnd(const char* notice) { noticeText.set(notice, true); }

void removedBeforeEnd() { removePath.clear(); }

const char* fileToRemoveAtEnd() noexcept { return removePath.text(); }

const char* noticeAtEnd() noexcept { return noticeText.text(); }

}  // namespace tidelink
