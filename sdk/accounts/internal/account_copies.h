// The account change's copies of the mail file, for the deletion that
// removes users' addresses together with the users. Internal.
#pragma once

#include <string>
#include <vector>

namespace sdk {

// The copy of "/etc/mail" without the addresses of names, for the account
// change that removes them: 1 staged, 0 no mail file, -1.
int StageMailRemoval(const std::vector<std::string> &names);
// Renames the account files' copies, with the mail copy when mail, as one
// change. 1, or -1 (0x1000 and the like).
int RenameAccountCopies(bool mail);
// Removes the mail copy.
void RemoveMailCopy();

}  // namespace sdk
