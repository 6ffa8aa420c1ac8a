// The layout test of the disk probe with its third answer. Internal to the
// library.
#pragma once

namespace diskprobe {

// 1 when the disk's partitions have the appliance's older layout, 0 when
// they differ, -1 when its partition table cannot be read (a listing failed
// or was cut): nothing may be decided from it, least of all which partition
// to mount read-write.
int LegacyLayout(const char *device);

}  // namespace diskprobe
