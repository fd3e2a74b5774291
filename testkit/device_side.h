// The handheld's side of get and put on a scripted line, byte for byte: what the test
// plays as the device while the program downloads or uploads a file. Each step expects
// what the program must send and answers as the device does, and says which step went
// wrong when a byte differs or does not come by the deadline.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "testkit/pty.h"
#include "testkit/session.h"

namespace testkit {

// ---- get: the device sends ------------------------------------------------------

// The device's file announcement: 0xFF, an ignored byte, the name and a NUL. Only the
// first one of a request comes after one more ignored byte. The ignored bytes are
// chosen so that a reader that takes either for something else goes wrong visibly.
std::string announcement(std::string_view name, bool first = true);

// Sends the announcement and, once the program has accepted the file, its size.
::testing::AssertionResult announce(PseudoTerminal& line, std::string_view name, std::uint32_t size, bool first = true);

// Sends `body` in blocks of 1024 bytes, each of which the program must accept.
::testing::AssertionResult sendBlocks(PseudoTerminal& line, std::string_view body);

// The end-of-transfer word and the program's end answer.
::testing::AssertionResult endFile(PseudoTerminal& line, unsigned endWord = 0, char answer = '\0');

// A whole get of one file: the request for `request`, the file `name` holding `body`,
// and "no more files".
::testing::AssertionResult sendDownload(PseudoTerminal& line, std::string_view request, std::string_view name,
                                        std::string_view body);

// The device has no file for the request: the ignored byte, then no announcement.
::testing::AssertionResult refuseGet(PseudoTerminal& line, std::string_view request);

// ---- put: the device receives ----------------------------------------------------

// The upload request for `remote` and the device's go-ahead.
::testing::AssertionResult goAhead(PseudoTerminal& line, std::string_view remote);

// The end word after the last block, and the device's end answer.
::testing::AssertionResult endUpload(PseudoTerminal& line);

// A whole put: the request, the go-ahead, the size, every block of `body` accepted,
// the end word and the end answer.
::testing::AssertionResult receiveUpload(PseudoTerminal& line, std::string_view remote, std::string_view body);

// The device refuses the upload request for `remote`.
::testing::AssertionResult refusePut(PseudoTerminal& line, std::string_view remote);

// ---- after either ----------------------------------------------------------------

// What ends every transfer on the device's side: EBON and its reply, then the prompt
// refresh.
::testing::AssertionResult transferEnds(PseudoTerminal& line);
::testing::AssertionResult transferEnds(Tidelink& t);

// The end of a transfer, then the shut-down.
::testing::AssertionResult afterTransfer(Tidelink& t);

}  // namespace testkit
