// Both Windows and Apple code pages set as one change. Internal to the
// library.
#pragma once

namespace slib {

// Stores "codepage" and "codepage_apple" (indexes below 33) in one rewrite
// of qavoinfo.conf under its lock, so that no kill leaves one without the
// other: 1, -1 (0x0D00, 0x0400, or the writer's code).
int SetCodePages(int winIndex, int appleIndex);

}  // namespace slib
