#include "session/command_source.h"

#include "console/printer.h"
#include "session/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace tidelink {

namespace {

class ConsoleSource final : public CommandSource {
public:
    bool next(const char* prompt, std::string& line) override {
        const bool got = readCommand(prompt, line);
        checkStdout();
        return got;
    }

    bool goesOn(CommandResult) override { return true; }
};

// A comment line of a batch file: its first non-blank is "#".
bool isComment(const std::string& line) {
    const std::size_t first = line.find_first_not_of(' ');
    return first != std::string::npos && line[first] == '#';
}

class BatchSource final : public CommandSource {
public:
    explicit BatchSource(std::FILE* file) : file_(file) {}
    ~BatchSource() override {
        if (file_ != stdin) std::fclose(file_);
    }
    BatchSource(const BatchSource&) = delete;
    BatchSource& operator=(const BatchSource&) = delete;

    // Each command is shown after the prompt as if it had been typed.
    bool next(const char* prompt, std::string& line) override {
        do {
            if (!readConsoleLine(file_, line)) return false;
            ++number_;
        } while (isComment(line));
        std::printf("%s%s\n", prompt, line.c_str());
        checkStdout();
        return true;
    }

    bool goesOn(CommandResult result) override {
        if (!stopsBatch(result)) return true;
        printer().warn(formatted("tidelink: the batch run stops at line %u: the transfer failed.\n", number_));
        return false;
    }

private:
    std::FILE* file_;
    unsigned number_ = 0;  // of the line read last, comments counted
};

}  // namespace

bool stopsBatch(CommandResult result) { return result == CommandResult::kTransferFailed; }

std::unique_ptr<CommandSource> consoleSource() { return std::make_unique<ConsoleSource>(); }

std::unique_ptr<CommandSource> batchSource(const std::string& path) {
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "re");
    struct stat st {};
    if (file != nullptr && ::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);  // a folder opens, and fails only at the first read
        file = nullptr;
        errno = EISDIR;
    }
    if (file == nullptr) {
        const int error = errno;
        printer().warn(
            formatted("tidelink: cannot read the batch file '%s': %s\n", path.c_str(), std::strerror(error)));
        return nullptr;
    }
    return std::make_unique<BatchSource>(file);
}

}  // namespace tidelink
