// The prompt that a local command shows again.
//
// The device's answer to ESC "CD!" (and to the start-up's change of folder) names its
// current folder, and is the prompt. A local command (lcd, lpwd, lls, "!") cannot move
// the device, so after one the session shows that answer again instead of asking the
// device for it: two turnarounds saved per command. A command that may move the device
// (cd, rmdir) forgets it, and the next local command asks again.
#pragma once

namespace tidelink {

// Keeps `reply`, the device's answer naming its current folder.
void keepPrompt(const char* reply);

// The device may be in another folder now: nothing is kept.
void forgetPrompt();

// Copies the kept answer into `reply` as the next prompt; false when none is kept.
bool showKeptPrompt(char* reply);

}  // namespace tidelink
