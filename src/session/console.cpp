#include "session/console.h"

#include <cstdlib>
#include <stdio.h>

namespace tidelink {

bool readConsoleLine(std::FILE* in, std::string& line) {
    char* text = nullptr;
    std::size_t capacity = 0;
    ssize_t got = ::getline(&text, &capacity, in);
    if (got < 0) {
        std::free(text);
        line.clear();
        return false;
    }
    std::size_t n = static_cast<std::size_t>(got);
    if (n > 0 && text[n - 1] == '\n') --n;
    line.assign(text, n);
    std::free(text);
    return true;
}

}  // namespace tidelink
