// The download manager's switch alone, for the service switch. Internal to
// the library.
#pragma once

namespace qdownload {

// Sets "download_enabled" to "no" under the qavoinfo lock, every other
// download setting kept, and tells a running scheduler to reload: 0, or -1.
int SwitchOff();

}  // namespace qdownload
