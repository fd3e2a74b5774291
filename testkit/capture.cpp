/*
 * Points a descriptor at a temporary file while keeping a duplicate of the original, then restores
 * it and reads the file back.
 */
#include "testkit/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testkit {

namespace {
// Whatever a FILE* holds for the descriptor goes out before the descriptor changes.
void flushStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
}
}  // namespace

WrittenTo::WrittenTo(int fd) : fd_(fd) {
    char name[] = "/tmp/testkit-written.XXXXXX";
    caught_ = mkostemp(name, O_CLOEXEC);
    if (caught_ < 0) {
        ADD_FAILURE() << "no temporary file to catch fd " << fd << ": " << std::strerror(errno);
        return;
    }
    // The open descriptor keeps the file alive, so nothing is left in /tmp even if the test
    // crashes.
    unlink(name);
    flushStreams();
    saved_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || dup2(caught_, fd) < 0)
        ADD_FAILURE() << "could not catch fd " << fd << ": " << std::strerror(errno);
}

WrittenTo::~WrittenTo() {
    if (saved_ >= 0 || caught_ >= 0) finish();
}

std::string WrittenTo::finish() {
    flushStreams();
    if (saved_ >= 0) {
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    std::string written;
    if (caught_ < 0) return written;
    // `caught_` shares its offset with the descriptor written through, so it stands at the end of
    // the text.
    lseek(caught_, 0, SEEK_SET);
    char chunk[4096];
    for (ssize_t got; (got = read(caught_, chunk, sizeof chunk)) > 0;)
        written.append(chunk, static_cast<std::size_t>(got));
    close(caught_);
    // With both descriptors at -1 the destructor does nothing more.
    caught_ = -1;
    return written;
}

}  // namespace testkit
