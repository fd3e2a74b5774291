/*
 * Holds one device answer at a time, copied in and out whole.
 */
#include "session/prompt.h"

#include <cstring>
#include <optional>
#include <string>

namespace tidelink {

namespace {

std::optional<std::string> kept;  // through its terminator

}  // namespace

void keepPrompt(const char* reply) { kept.emplace(reply, std::strlen(reply) + 1); }

void forgetPrompt() { kept.reset(); }

bool showKeptPrompt(char* reply) {
    if (!kept) return false;
    // Unchecked: `reply` needs room for the zero byte too, four bytes for "B:\".
    std::memcpy(reply, kept->data(), kept->size());
    return true;
}

}  // namespace tidelink
