/*
 * Plays the device's half of downloads and uploads on a pseudo-terminal. Small steps for the
 * announcement, the blocks and the end of a file are joined into whole transfers, and a test can
 * also call them singly to depart from the normal course. Each step returns at its first failure,
 * mostly with a note of where it happened. The `transferEnds` step belongs after a transfer,
 * whether it was carried out or refused.
 */
#include "testkit/device_side.h"

#include "testkit/wire.h"

namespace testkit {

std::string announcement(std::string_view name, bool first) {
    // Only the first file of a download is preceded by a 0x00; a later one starts at 0xFF
    // directly. The closing zero is added as a character because a literal would lose it.
    return (first ? std::string(1, '\0') : std::string()) + "\xff\x17" + std::string(name) + '\0';
}

::testing::AssertionResult announce(PseudoTerminal& line, std::string_view name, std::uint32_t size, bool first) {
    if (auto sent = line.send(announcement(name, first)); !sent) return sent;
    if (auto accepted = line.expect("\xff"); !accepted) return accepted << " (accepting the file)";
    return line.send(le32(size));
}

::testing::AssertionResult sendBlocks(PseudoTerminal& line, std::string_view body) {
    // The last `substr` yields just what is left, and an empty body sends no block.
    for (std::size_t at = 0; at < body.size(); at += kChunkSize) {
        if (auto sent = line.send(block(body.substr(at, kChunkSize))); !sent) return sent;
        if (auto accepted = line.expect("\xff"); !accepted)
            return accepted << " (verdict on the block at " << at << ")";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult endFile(PseudoTerminal& line, unsigned endWord, char answer) {
    // A test can pass a nonzero word here together with the answer it should get.
    if (auto sent = line.send(le16(endWord)); !sent) return sent;
    return line.expect(std::string(1, answer)) << " (end answer)";
}

::testing::AssertionResult sendDownload(PseudoTerminal& line, std::string_view request, std::string_view name,
                                        std::string_view body) {
    if (auto asked = line.expect(downloadRequest(request)); !asked) return asked << " (download request)";
    if (auto announced = announce(line, name, static_cast<std::uint32_t>(body.size())); !announced) return announced;
    if (auto sent = sendBlocks(line, body); !sent) return sent;
    if (auto ended = endFile(line); !ended) return ended;
    return line.send(std::string(1, '\0'));  // no further file
}

::testing::AssertionResult refuseGet(PseudoTerminal& line, std::string_view request) {
    if (auto asked = line.expect(downloadRequest(request)); !asked) return asked << " (download request)";
    // The first zero is the one that precedes a first announcement; the second stands where its
    // 0xFF would be, so no file comes.
    return line.send(std::string(2, '\0'));
}

::testing::AssertionResult goAhead(PseudoTerminal& line, std::string_view remote) {
    if (auto asked = line.expect(uploadRequest(remote)); !asked) return asked << " (upload request)";
    return line.send("\xff");
}

::testing::AssertionResult endUpload(PseudoTerminal& line) {
    if (auto word = line.expect(le16(0)); !word) return word << " (end word)";
    return line.send(std::string(1, '\0'));
}

::testing::AssertionResult receiveUpload(PseudoTerminal& line, std::string_view remote, std::string_view body) {
    if (auto asked = goAhead(line, remote); !asked) return asked;
    if (auto size = line.expect(le32(static_cast<std::uint32_t>(body.size()))); !size) return size << " (size)";
    for (std::size_t at = 0; at < body.size(); at += kChunkSize) {
        if (auto got = line.expect(block(body.substr(at, kChunkSize))); !got) return got << " (block at " << at << ")";
        if (auto sent = line.send("\xff"); !sent) return sent;
    }
    // For an empty body this follows the size directly.
    return endUpload(line);
}

::testing::AssertionResult refusePut(PseudoTerminal& line, std::string_view remote) {
    if (auto asked = line.expect(uploadRequest(remote)); !asked) return asked << " (upload request)";
    // Takes the place of the 0xFF with which `goAhead` lets the upload start.
    return line.send(std::string(1, '\0'));
}

::testing::AssertionResult transferEnds(PseudoTerminal& line) {
    if (auto ebon = line.expect(kEbon); !ebon) return ebon << " (EBON after the transfer)";
    if (auto sent = line.send("EB;"); !sent) return sent;
    // The directory is asked for only once EBON has its reply, so the two exchanges cannot be
    // swapped.
    if (auto cwd = line.expect(kGetCwd); !cwd) return cwd << " (prompt refresh)";
    return line.send(kCwd + ";");
}

::testing::AssertionResult transferEnds(Tidelink& t) { return transferEnds(t.line); }

::testing::AssertionResult afterTransfer(Tidelink& t) {
    if (auto ended = transferEnds(t); !ended) return ended;
    return t.shutDown();
}

}  // namespace testkit
