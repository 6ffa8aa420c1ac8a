// The appliance as a workgroup member about to join a domain, for the
// cases that join, leave and fail the domain tools (the domain controller
// double is sim/domain-standin).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "appliance.h"
#include "qavo_windomain.h"
#include "qavo_winjoin.h"

namespace qtest {

// smb.conf of a workgroup member.
inline const char *const kMemberSmbConf =
    "# appliance\n[global]\n\tworkgroup=HOMENET\n\tsecurity=user\n\tserver string=NAS\n\n"
    "[public]\n\tpath=/volume1/public\n";
// The domain administrator's password in the scenarios below.
inline const char *const kDomainPassword = "S3cret";
// An Active Directory domain with its LDAP servers.
inline const std::string kAdsDomain =
    "domain CORP.EXAMPLE.COM\nworkgroup CORP\nldap 10.0.0.7:389\nldap 10.0.0.8:389\n"
    "dc 10.0.0.5\nrealm CORP.EXAMPLE.COM\nservertime 1767225600\nadmin administrator S3cret\n";

// A workgroup member with the files of an earlier join (workgroup, domain
// lists, machine account, the workgroup's name service switch), facing the
// domain scenario.
inline void DomainMember(const std::string &scenario) {
    ASSERT_EQ(Sh("mkdir -p /usr/qavo/etc/private"), 0);
    WriteFile(SZF_SMB_CONF, kMemberSmbConf);
    WriteFile(SZF_WIN_WORKGROUP, "Workgroup: OLDWG\n");
    WriteFile(SZF_WIN_DOMAIN_USER, "OLDWG\\olduser\n");
    WriteFile(SZF_WIN_DOMAIN_GROUP, "OLDWG\\oldgroup\n");
    WriteFile(SZF_WIN_DOMACC, "olduser%oldpass", 0600);
    WriteFile(SZF_NSSWITCH, ReadFile(SZF_NSSWITCH_WORKGROUP));
    WriteFile("/sim/domain.conf", scenario);
    WriteFile("/sim/wbinfo.conf",
              "user CORP\\alice S-1-5-21-1-1001 10001 10000\n"
              "group CORP\\staff S-1-5-21-1-2001 10000\n");
}

}  // namespace qtest
