// Network backup results: result codes, their texts, the result event and
// the mails of runs and recoveries.
#include "qavo_netbkpmail.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "qavo_mail.h"
#include "qavo_net.h"
#include "slib_errcode.h"
#include "slib_eventlog.h"
#include "slib_keyvalue.h"
#include "slib_szhash.h"
#include "slib_util.h"

// NetBkpLookupErrKey scans this table in order up to the entry whose key is null, so the -1 entry
// ends it and the first entry of a code wins; codes given an empty key are found, but
// NetBkpGetErrString finds no text for them, so CodeText reports "Unknown error".
extern "C" const NETBKP_ERR_ENTRY NETBKP_ERR_TABLE[] = {
    {1, "error_unknown_desc"},
    {2, "error_unknown_desc"},
    {3, "error_unknown_desc"},
    {4, "netbkp_e_unsupported"},
    {5, "error_unknown_desc"},
    {11, "error_unknown_desc"},
    {12, "netbkp_e_streamio"},
    {13, "error_unknown_desc"},
    {14, "error_unknown_desc"},
    {21, "error_unknown_desc"},
    {22, "netbkp_e_malloc"},
    {25, "netbkp_e_del_limit"},
    {124, "error_unknown_desc"},
    {125, "error_unknown_desc"},
    {126, "netbkp_e_cmd_run"},
    {127, "netbkp_e_cmd_notfound"},
    {41, "netbkp_e_diskfull"},
    {30, "netbkp_e_disconnect"},
    {42, "netbkp_e_disconnect"},
    {43, "netbkp_e_disconnect"},
    {44, "netbkp_e_pass"},
    {20, "usbbkp_err_cancel"},
    {45, "netbkp_e_name2long"},
    {49, "netbkp_e_no_service2"},
    {23, ""},
    {24, ""},
    {46, ""},
    {10, "netbkp_e_network_unstable"},
    {47, "netbkp_e_rsync_bad_module"},
    {48, "netbkp_e_rsync_bad_option"},
    {-1, nullptr},
};

namespace {

using slib::Fail;

// Read for "maillang", the language folder of the texts.
constexpr const char *kConf = "/etc/qavoinfo.conf";
constexpr size_t kLangMax = 32;
// Placeholder values are cut to what a 1024-byte field holds.
constexpr size_t kFieldMax = 1023;
// Slot count handed to PshSLIBSzHashAlloc for the mail placeholders.
constexpr int kHashSize = 8192;
constexpr int kHostSize = 64;

using slib::SzHashPtr;

// Copies text into out (size bytes): 0, or -1 with 0x0100 when it does not
// fit.
int CopyOut(std::string_view text, char *out, int size) {
    // The NUL needs a byte too: with size 8 at most 7 characters fit. Every caller rejects a size
    // below 1 first, so the cast never sees a negative size.
    if (text.size() >= static_cast<size_t>(size)) return Fail(ERR_BUF_TOO_SMALL);
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return 0;
}

// The language of the texts: "maillang" when it is a plain code, else "enu".
std::string TextLang() {
    // A failed or empty read, or a value IsPlainCode rejects, falls back to "enu", so the strings
    // path never takes an arbitrary folder name.
    char lang[64] = "";
    if (SLIBFileGetKeyValue(kConf, "maillang", lang, sizeof(lang), 0) <= 0 ||
        !slib::IsPlainCode(lang, kLangMax))
        return "enu";
    return lang;
}

// The text of a code: "Unknown error code" without a key, "Unknown error"
// without a text.
std::string CodeText(int code) {
    char key[64];
    // Codes missing from the table fail here; codes with an empty key pass here and fail at the
    // text.
    if (NetBkpLookupErrKey(code, key, sizeof(key)) != 0) return "Unknown error code";
    char text[QAVO_NETBKP_TEXT_MAX + 1];
    if (NetBkpGetErrString(key, text, sizeof(text)) != 0) return "Unknown error";
    return text;
}

// Turns a wait status into "[code] text": 0 is success, a value below 256 carries no exit code and
// shows itself, and otherwise the high byte is the code, e.g. 3072 gives 12 and "[12] " with the
// text of "netbkp_e_streamio".
std::string ResultLine(int waitStatus) {
    if (waitStatus == 0) return "[0] Success";
    if (waitStatus < 256) return "[" + std::to_string(waitStatus) + "] System error";
    const int code = QAVOINetBkpResultCode(waitStatus);
    return "[" + std::to_string(code) + "] " + CodeText(code);
}

// The text cut to kFieldMax bytes, never inside a UTF-8 character.
std::string Field(const char *text) {
    // A null text becomes an empty field.
    std::string s = text ? text : "";
    if (s.size() <= kFieldMax) return s;
    size_t end = kFieldMax;
    // Steps back over continuation bytes (10xxxxxx) until s[end] starts a character, which resize
    // then drops whole: a three-byte character at 1021..1023 leaves 1021 bytes.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    s.resize(end);
    return s;
}

// Every "<BR>" and "<br>" of text as a line break.
std::string LineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Only these two spellings are matched; a mixed-case "<Br>" stays as it is.
    for (size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<BR>") || rest.starts_with("<br>")) {
            out += '\n';
            i += 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The host name for the mails; false (logged) when it cannot be read.
bool HostName(std::string &host) {
    char name[kHostSize] = "";
    // On failure the callers return -1 before writing any event or mail.
    if (QAVOLnxGetHostname(name) < 0) {
        SLIBLog(LOG_ERR, "%s(%d) QAVOLnxGetHostname failed.(%X)", __FILE__, __LINE__, SLIBErrGet());
        return false;
    }
    host = name;
    return true;
}

// A placeholder hash from key/value pairs; null with 0x0200.
SzHashPtr Placeholders(std::initializer_list<std::pair<const char *, std::string>> pairs) {
    // Each SLIBSzHashSetValue takes the pointer by address and may give back another, so it is
    // released before the call and taken back after it; on a failed set the SzHashPtr frees
    // whatever came back and the set's error stays.
    SzHashPtr hash(PshSLIBSzHashAlloc(kHashSize));
    if (!hash) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (const auto &[key, value] : pairs) {
        PSLIBSZHASH h = hash.release();
        const int rc = SLIBSzHashSetValue(&h, key, value.c_str());
        hash.reset(h);
        if (rc < 0) return nullptr;
    }
    return hash;
}

}  // namespace

extern "C" int NetBkpLookupErrKey(int code, char *out, int size) {
    // size below 1 is refused, since CopyOut needs room for the NUL.
    if (out == nullptr || size < 1) return Fail(ERR_BAD_PARAMETERS);
    for (const NETBKP_ERR_ENTRY *e = NETBKP_ERR_TABLE; e->szKey != nullptr; ++e)
        if (e->nCode == code) return CopyOut(e->szKey, out, size);
    return Fail(ERR_NOT_FOUND);
}

// The level is both the event level and the mail switch: QAVONetBkpMailandLog mails only on 3.
extern "C" int NetBkpErrLevel(int code) {
    switch (code) {
        case 0:
            return 1;
        // 23 and 24 (files or attributes not transferred, files vanished)
        // are backups that left files out: failures, as the other codes.
        case 46:
            return 2;
        default:
            return 3;
    }
}

extern "C" int NetBkpGetErrString(const char *key, char *out, int size) {
    if (key == nullptr || out == nullptr || size < 1) return Fail(ERR_BAD_PARAMETERS);
    try {
        const std::string file = std::string(QAVO_NETBKP_TEXTS_DIR) + "/" + TextLang() + "/strings";
        char text[QAVO_NETBKP_TEXT_MAX + 1] = "";
        // The table's empty keys skip the file read and come out as rc 0, that is, no text.
        const int rc =
            key[0] == '\0' ? 0 : SLIBFileGetKeyValue(file.c_str(), key, text, sizeof(text), 0);
        if (rc <= 1) {
            // An empty key, a missing key and an empty text all have no text.
            if (rc >= 0) SLIBErrSet(ERR_NOT_FOUND);
            SLIBLog(LOG_ERR, "%s(%d): SLIBFileGetKeyValue(szStrFile=[%s], \"%s\") failed", __FILE__,
                    __LINE__, file.c_str(), key);
            return -1;
        }
        return CopyOut(text, out, size);
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

// 0 stays 0, anything below 256 is NETBKP_CODE_SIGNAL, else the high byte: 11264 gives 44 and 256
// gives 1.
extern "C" int QAVOINetBkpResultCode(int waitStatus) {
    if (waitStatus == 0) return 0;
    if (waitStatus < 256) return NETBKP_CODE_SIGNAL;
    return waitStatus / 256;
}

extern "C" int QAVOINetBkpResultLine(int waitStatus, char *out, int size) {
    if (out == nullptr || size < 1) return Fail(ERR_BAD_PARAMETERS);
    try {
        // A line longer than size - 1 fails with 0x0100 rather than being cut.
        return CopyOut(ResultLine(waitStatus), out, size);
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVONetBkpMailandLog(const char *share, const char *server, const char *time,
                                    int waitStatus) {
    // time may be null; Field makes it an empty placeholder.
    if (share == nullptr || server == nullptr) return Fail(ERR_BAD_PARAMETERS);
    try {
        std::string host;
        // The host name is needed before anything is logged: without it neither the event nor the
        // mail goes out.
        if (!HostName(host)) return -1;
        const int code = QAVOINetBkpResultCode(waitStatus);
        const int level = NetBkpErrLevel(code);
        const std::string line = ResultLine(waitStatus);
        int result = 0;
        // A failed event write makes the result -1 but does not stop the mail.
        if (QAVOLogEventWrite(QAVOLOG_CLASS_NETBKP, level, QAVO_NETBKP_EVENT_RESULT, share, server,
                              line.c_str(), "") != 0)
            result = -1;
        // Success and code 46 end here with the event alone.
        if (level < 3) return result;
        // A status below 256 has no table code, so its text is fixed.
        const std::string text = waitStatus < 256 ? "System error" : CodeText(code);
        SzHashPtr hash = Placeholders({{"%HOSTNAME%", Field(host.c_str())},
                                       {"%BKP_SHARE%", Field(share)},
                                       {"%BKP_SERVER%", Field(server)},
                                       {"%BKP_TIME%", Field(time)},
                                       {"%ERR_STRING%", LineBreaks(text)}});
        if (!hash) return -1;
        // SendEventMail takes the hash by address, hence the release and reset; its result is not
        // checked, so the return reflects the event write only.
        PSLIBSZHASH h = hash.release();
        SendEventMail(QAVO_NETBKP_MAIL_ERROR, &h);
        hash.reset(h);
        return result;
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVONetRecoveryMail(const char *folder, const char *server, const char *tag) {
    // The tag picks the mail sent; QAVONetBkpRecovery passes the done or error tag.
    if (folder == nullptr || server == nullptr || tag == nullptr || tag[0] == '\0')
        return Fail(ERR_BAD_PARAMETERS);
    try {
        std::string host;
        if (!HostName(host)) return -1;
        SzHashPtr hash = Placeholders({{"%HOSTNAME%", Field(host.c_str())},
                                       {"%SRC_FOLDER%", Field(folder)},
                                       {"%SRC_SERVER%", Field(server)}});
        if (!hash) return -1;
        PSLIBSZHASH h = hash.release();
        SendEventMail(tag, &h);
        hash.reset(h);
        return 0;
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
}
