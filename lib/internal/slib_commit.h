// A change over several files that a kill or a power cut interrupted is
// finished or undone by the next process that takes the locks it was made
// under. Internal to the library.
#pragma once

#include <stdint.h>

namespace slib {

// Where RewriteSet::CommitKept keeps the record of a change over several
// files while it renames them: one file per change, named by the locks its
// writer held and its process id.
extern const char kCommitJournalDir[];

// Finishes or undoes every interrupted change recorded in the journal folder
// that involves a lock of taken (the resource bits this process has just
// obtained), or no lock at all. A change whose writer still runs is left
// alone; the change's other locks are taken for the repair when nobody
// holds them, else the change waits for the next taker. Called by the lock
// table after it took locks; keeps the error code.
void RecoverCommits(uint32_t taken);

}  // namespace slib
