// What a transfer under way leaves for the end of the run to put right, whichever end
// comes (a signal, a fatal error): the hidden file of a download to remove, and the
// line that then tells the user what was cut short. The transfers say it here as they
// go; the session's ends (session/ends.h) do it. Both texts sit in fixed buffers that
// change only while the end signals are held back, so a signal handler reads whole
// ones and never misses a file that exists.
#pragma once

namespace tidelink {

// The file the end removes, or none (nullptr), and the line it then says (nullptr:
// none). A path of PATH_MAX bytes or more is not kept (none is); a line too long for
// its buffer is cut short at a line end. Call it only while an InterruptsHeld lives.
void removeAtEnd(const char* path, const char* notice = nullptr);

// The line the end says when there is no file to remove (an upload tells what the
// device may hold), or none (nullptr). Call it only while an InterruptsHeld lives.
void sayAtEnd(const char* notice);

// The file was removed already, on the way to an end that is under way (a fatal error
// unwinding): the end still says its line. Call it only while an InterruptsHeld lives.
void removedBeforeEnd();

// For the ends: the file to remove and the line to say, each "" for none.
const char* fileToRemoveAtEnd() noexcept;
const char* noticeAtEnd() noexcept;

}  // namespace tidelink
