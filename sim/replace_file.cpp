/*
 * Writes a temporary file beside the target, named with the process id, then renames it into
 * place.
 */
#include "replace_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tidelink::sim {

bool replaceFile(const std::string& path, std::string_view text) {
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr) return false;
    bool good = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Closes even after a short write; flushing buffered text can still fail here.
    good = std::fclose(f) == 0 && good;
    if (good && std::rename(temp.c_str(), path.c_str()) == 0) return true;
    // unlink may change errno, so the earlier value is kept for the caller.
    const int error = errno;
    unlink(temp.c_str());
    errno = error;
    return false;
}

}  // namespace tidelink::sim
