/*
 * Decides whether a name and password may sign in, against the administrator and broker accounts
 * of the configuration file or against the operating system through PAM. configureKivAuthInstance
 * registers the settings that these checks read, and reloadAuthConfig refreshes them when the
 * file's modification time changes. The file accounts compare SHA-512 crypt strings; the PAM check
 * runs as a job of PAMCheckPool and hands its failure delay back to the caller instead of
 * sleeping. Separate helpers match names against the allow and deny lists, look for another user
 * at the machine and run a sign-in script.
 */
#include "KivAuth.h"

#include "AuthenticationDeniedException.h"
#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivExecuteCmd.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "OSSession.h"
#include "PAMCheckPool.h"
#include "Sha512Crypt.h"
#include "TokenAuthRequestHandler.h"
#include "WebHub.h"
#include "WebSocketServer.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Glob.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/XMLConfiguration.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kiv {

// Empty defaults mean that the account is not set up: the checks then answer AUTH_UNKNOWN_USER
// without comparing a password.
ConfigStringValue KivAuth::s_authUserName("Server.Auth.Username", "", {}, 2, KIV_COMP_AUTH);
ConfigPasswordValue KivAuth::s_authShadowPassword("Server.Auth.ShadowPassword", "", 1, KIV_COMP_AUTH);
ConfigStringValue KivAuth::s_brokerUserName("Server.Broker.Username", "", {}, 2, KIV_COMP_BROKER);
ConfigPasswordValue KivAuth::s_brokerShadowPassword("Server.Broker.ShadowPassword", "", 1, KIV_COMP_BROKER);
// The prolog script runs as root and the PAM service decides who may sign in:
// both are file-only (flag 1), never changeable through the settings page.
ConfigStringValue KivAuth::s_authOnSignIn("Server.Auth.OnSignIn", "", {}, 1, KIV_COMP_AUTH);
ConfigStringValue KivAuth::s_authTesselAuthURL("Server.Auth.TesselAuth.URL", "", {}, 6, KIV_COMP_AUTH);
ConfigPasswordValue KivAuth::s_authTesselAuthApiKey("Server.Auth.TesselAuth.ApiKey", "", 6, KIV_COMP_AUTH);
ConfigPasswordValue KivAuth::s_authTesselAuthApiSecret("Server.Auth.TesselAuth.ApiSecret", "", 1, KIV_COMP_AUTH);
ConfigStringValue KivAuth::s_authPamService("Server.Auth.PAM.Service", "login", {}, 1, KIV_COMP_AUTH);

// Base keys of numbered lists: the items are this key followed by [0], [1] and so on, without
// gaps.
const char* const KivAuth::kAllowListKey = "Server.Auth.TesselAuth.Allow.Username";
const char* const KivAuth::kDenyListKey = "Server.Auth.TesselAuth.Deny.Username";

std::atomic<int> KivAuth::s_tesselAuthTimeoutSec{60};
std::atomic<int> KivAuth::s_prologTimeoutSec{30};

namespace {

// Counts broker checks that found no complete broker account; brokerWarningEnabled thins out the
// log lines with it.
std::atomic<int> s_brokerWarnCnt{0};
std::mutex s_brokerWarnMutex;
std::mutex s_reloadMutex;
// Modification time, in whole seconds, of the configuration file last seen; guarded by
// s_reloadMutex, as is the flag below.
long long prevMTimespec = 0;
bool prevMTimespecInitialized = false;

// A fixed set of characters, so the result does not depend on the locale and bytes above 127 need
// no special care.
bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strips both ends and keeps inner spaces: "  a b " gives "a b". For text of nothing but spaces,
// first runs up to last and the result is empty.
std::string trimAscii(const std::string& text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isAsciiSpace(text[first]))
        ++first;
    while (last > first && isAsciiSpace(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

std::string listItemKey(const char* list, int index)
{
    return std::string(list) + "[" + std::to_string(index) + "]";
}

// "Attempting ..." lines: trace, or information with the prefix while AUTH
// trace output is on.
void authTrace(const std::string& text)
{
    KIV_COMP_TRACE(KIV_COMP_AUTH, text);
}

// Registers an entry and sets who may write it and whether a change needs a restart, clearing any
// session flag and callback. Nothing here stops a second registration; for the fixed entries the
// call_once in configureKivAuthInstance does.
template <typename Entry>
void registerOnce(Entry& entry, int writeLevel, bool restart)
{
    entry.get();
    KivBaseConfig::registerConfigEntry(&entry);
    entry.m_writeLevel = writeLevel;
    entry.m_needsRestart = restart;
    entry.m_needsNewSession = false;
    entry.m_changeCallback = nullptr;
}

// Names are compared exactly when someone signs in, so a stray space in the file would lock the
// account out. The entry is written back only if trimming changed it.
void trimEntry(ConfigStringValue& entry)
{
    const std::string value = entry.get();
    const std::string trimmed = trimAscii(value);
    if (trimmed != value)
        entry.setString(trimmed);
}

// Null when no string entry is registered at that index, which the loops over a list take as its
// end.
ConfigStringValue* listEntry(const char* list, int index)
{
    return dynamic_cast<ConfigStringValue*>(KivBaseConfig::getConfigEntry(listItemKey(list, index)));
}

// Entries of the user-name lists live as long as the registry (never freed).
ConfigStringValue* createListEntry(const std::string& key, int writeLevel, bool restart)
{
    auto* entry = new ConfigStringValue(key, "", {}, 1, KIV_COMP_AUTH);
    registerOnce(*entry, writeLevel, restart);
    // Hands back the object that the registry holds under this key, since that is the one
    // listEntry finds later; the new entry itself is returned only if the lookup gives none.
    ConfigStringValue* registered = dynamic_cast<ConfigStringValue*>(KivBaseConfig::getConfigEntry(key));
    return registered ? registered : entry;
}

// Registers the items up to the first missing index. A list absent from the file still gets an
// item [0] with an empty value, so that there is an entry to set.
void registerList(const char* list)
{
    int i = 0;
    for (; KivBaseConfig::has(listItemKey(list, i)); ++i)
        createListEntry(listItemKey(list, i), 1, true);
    if (i == 0)
        createListEntry(listItemKey(list, 0), 1, true);
}

// Tries the items in order as case-insensitive glob patterns, so "Dev*" matches "devon". An item
// with an empty value matches nothing but an empty name.
bool listMatches(const char* list, const std::string& name)
{
    for (int i = 0;; ++i)
    {
        ConfigStringValue* entry = listEntry(list, i);
        if (!entry)
            return false;
        Poco::Glob glob(entry->get(), Poco::Glob::GLOB_CASELESS);
        if (glob.match(name))
            return true;
    }
}

// Null as long as no base configuration exists. The result points into the KivBaseConfig object,
// so callers must not free it.
Poco::Util::LayeredConfiguration* activeConfig()
{
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    return base ? &base->m_config : nullptr;
}

} // namespace

// Can be called repeatedly and from several threads: the first call does the work, and others
// arriving meanwhile wait until it is done. It has to run before code that looks the list entries
// up in the registry.
bool KivAuth::configureKivAuthInstance()
{
    static std::once_flag once;
    std::call_once(once, [] {
        registerOnce(s_authUserName, 1, false);
        trimEntry(s_authUserName);
        registerOnce(s_authShadowPassword, 2, false);
        registerOnce(s_brokerUserName, 1, false);
        trimEntry(s_brokerUserName);
        registerOnce(s_brokerShadowPassword, 2, false);
        registerOnce(s_iMinPasswordLength, 1, false);
        registerOnce(s_authOnSignIn, 2, true);
        registerOnce(s_authTesselAuthURL, 1, true);
        registerOnce(s_authTesselAuthApiKey, 2, true);
        registerOnce(s_authTesselAuthApiSecret, 2, true);
        registerOnce(s_authPamService, 2, true);
        const std::string url = s_authTesselAuthURL.get();
        if (!url.empty() && url.back() == '/')
            KivLogger::warning(std::string("Server.Auth.TesselAuth.URL") +
                               " value ends with a '/', which may NOT be the same destination as a URL without a "
                               "trailing '/'.  Please double-check this value before authenticating with TesselAuth.");
        registerList(kAllowListKey);
        registerList(kDenyListKey);
        registerOnce(s_osAuthenticationEnabled, 1, false);
        registerOnce(s_osStrictOSUsernameCheck, 2, false);
        registerOnce(TokenAuthRequestHandler::s_allowedOrigins, 2, true);
    });
    return true;
}

// Brings the authentication settings in line with the file: keys present are updated, keys gone
// are revoked. The mutex keeps two threads from reloading at once and guards the remembered
// modification time.
void KivAuth::reloadAuthConfig()
{
    std::lock_guard<std::mutex> lock(s_reloadMutex);
    const std::string path = KivBaseConfig::xmlConfigName();
    struct stat info;
    // With no path or no file the time check is skipped; the load below then fails, and the
    // settings stay as they are.
    if (!path.empty() && ::stat(path.c_str(), &info) == 0)
    {
        const long long mtime = static_cast<long long>(info.st_mtime);
        if (prevMTimespecInitialized && mtime == prevMTimespec)
            return;
        // The first call has no earlier time to compare with, so it reads the file without
        // announcing a reload.
        if (prevMTimespecInitialized)
        {
            prevMTimespec = mtime;
            KivLogger::notice("Reloading AuthConfig from " + path);
        }
        else
            prevMTimespec = mtime;
        prevMTimespecInitialized = true;
    }
    try
    {
        Poco::AutoPtr<Poco::Util::XMLConfiguration> file(new Poco::Util::XMLConfiguration);
        // The file is parsed into an object of its own before any setting is touched, so one that
        // can't be parsed changes nothing.
        file->load(path);
        Poco::Util::LayeredConfiguration* active = activeConfig();
        static const char* const keys[] = {
            "Server.Auth.Username",         "Server.Auth.ShadowPassword",    "Server.Broker.Username",
            "Server.Broker.ShadowPassword", "Server.Auth.FailDelay",         "Server.Auth.FailAttempts",
            "Server.Auth.OnSignIn",         "Server.Auth.MinPasswordLength", "Server.Auth.DefaultTimeout",
            "Server.Auth.TesselAuth.URL",   "Server.Auth.TesselAuth.ApiKey", "Server.Auth.TesselAuth.ApiSecret",
            "Server.Auth.PAM.Service"};
        for (const char* key : keys)
        {
            if (file->has(key))
            {
                const std::string value = file->getString(key);
                KivBaseConfig::updateConfigEntry(key, value, false);
                // The layered configuration gets the value here only if it lacked the key.
                if (active && !active->has(key))
                {
                    KIV_DEBUG(std::string("Adding new value ") + key);
                    active->setString(key, value);
                }
            }
            else
            {
                KivBaseConfig::revokeConfigEntry(key);
                if (active && active->has(key))
                {
                    KIV_DEBUG(std::string("Revoking value ") + key);
                    active->remove(key);
                }
            }
        }
        // Clears the mark on every known item first; the next loop sets it again for those still
        // in the file. If a list shrinks from two items to one, [0] ends up marked and [1] does
        // not.
        for (const char* list : {kAllowListKey, kDenyListKey})
            for (int i = 0;; ++i)
            {
                ConfigStringValue* entry = listEntry(list, i);
                if (!entry)
                    break;
                entry->m_inConfig = false;
            }
        for (const char* list : {kAllowListKey, kDenyListKey})
            for (int i = 0; file->has(listItemKey(list, i)); ++i)
            {
                const std::string key = listItemKey(list, i);
                ConfigStringValue* entry = listEntry(list, i);
                // The list has grown beyond the registered items, so an entry is made for the new
                // index.
                if (!entry)
                    entry = createListEntry(key, 2, false);
                entry->setString(file->getString(key));
                entry->m_inConfig = true;
                entry->writeToConfig();
            }
    }
    catch (const Poco::Exception& e)
    {
        // Failures end the reload without reaching the caller. Settings handled before the
        // exception keep their new values.
        KIV_DEBUG("Can't reread config file " + e.displayText());
    }
    catch (...)
    {
        KIV_DEBUG("Can't reread config file");
    }
}

// Tells whether this occurrence should be logged. A negative counter counts a new one, and the
// answer is yes for 1, 2 and 3, then for 240, 480 and so on. A counter of zero or more adds
// nothing: it is answered only if it is exactly one behind the shared count, and otherwise it is
// set to that count and the answer is no. With a shared count of 3, a counter of 2 gives yes.
bool KivAuth::brokerWarningEnabled(int& counter)
{
    std::lock_guard<std::mutex> lock(s_brokerWarnMutex);
    int v;
    if (counter < 0)
        v = ++s_brokerWarnCnt;
    else
    {
        if (counter + 1 != s_brokerWarnCnt.load())
        {
            counter = s_brokerWarnCnt.load();
            return false;
        }
        v = counter + 1;
    }
    // Keeps the count bounded. Going back to 240 rather than 0 avoids repeating the first three
    // warnings, and this call is itself logged because 240 is a multiple of 240.
    if (v == 100000)
    {
        s_brokerWarnCnt = 240;
        v = 240;
    }
    return v < 4 || v % 240 == 0;
}

// A name must match the allow list, and a match on the deny list overrides that: with "*" allowed
// and "root" denied, everyone but root passes.
bool KivAuth::isTesselAuthUsernameAllowed(std::string name)
{
    return listMatches(kAllowListKey, name) && !listMatches(kDenyListKey, name);
}

// Without the test for an empty name, an empty one would equal a broker name that is not
// configured.
bool KivAuth::isBrokerUserName(std::string name)
{
    return !name.empty() && name == s_brokerUserName.get();
}

// Expects a shadow of exactly three fields, as in "$6$salt$hash". It hashes the password with
// "$6$salt" and compares the whole result with the shadow. Any other number of fields, such as the
// four of a string with a "rounds=" part, yields AUTH_CONFIG_ERROR.
bool KivAuth::verifyShadow(const std::string& password, const std::string& shadow, KivAuthCode& code)
{
    Poco::StringTokenizer parts(shadow, "$", Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    if (parts.count() != 3)
    {
        code = AUTH_CONFIG_ERROR;
        return false;
    }
    const std::string crypted = sha512CryptString(password, "$" + parts[0] + "$" + parts[1]);
    // An empty hash result counts as a denial. The comparison takes constant time so that its
    // duration does not show how much of the hash matched.
    code = !crypted.empty() && constantTimeEquals(crypted, shadow) ? AUTH_ACCEPTED : AUTH_DENIED;
    return code == AUTH_ACCEPTED;
}

// AUTH_UNKNOWN_USER means that this account was not the one asked for, while AUTH_DENIED means
// that the name was right and the password wrong. runAsUser is filled before the name is compared,
// so it says nothing about success.
KivAuthCode KivAuth::checkConfigCredentials(std::string name, std::string password, std::string& runAsUser)
{
    authTrace("Attempting config file authentication for " + name);
    const std::string user = s_authUserName.get();
    const std::string shadow = s_authShadowPassword.get();
    if (shadow.empty() || user.empty())
    {
        if (name == user)
            KivLogger::warning("Can't login as '" + name +
                               "' because configuration file doesn't have a value for Server.Auth.ShadowPassword");
        else
            KIV_DEBUG("Configuration file is missing Server.Auth.Username or Server.Auth.ShadowPassword");
        return AUTH_UNKNOWN_USER;
    }
    runAsUser = user;
    if (name != user)
        return AUTH_UNKNOWN_USER;
    KivAuthCode code = AUTH_DENIED;
    // The return value can be ignored because code carries the full result, including
    // AUTH_CONFIG_ERROR for a malformed shadow.
    verifyShadow(password, shadow, code);
    return code;
}

// Works like checkConfigCredentials on the broker's settings, with two differences: warnings about
// a missing account are thinned out, and a broker name that equals the administrator's is refused.
KivAuthCode KivAuth::checkBrokerCredentals(std::string name, std::string password, std::string& runAsUser)
{
    authTrace("Attempting config file broker authentication for " + name);
    const std::string broker = s_brokerUserName.get();
    const std::string shadow = s_brokerShadowPassword.get();
    if (shadow.empty() || broker.empty())
    {
        // A negative counter makes each of these calls count as a new occurrence.
        int counter = -1;
        if (brokerWarningEnabled(counter))
        {
            if (!name.empty() && name == broker)
                KivLogger::warning(
                    "Can't login as '" + name +
                    "' because configuration file doesn't have a value for Server.Broker.ShadowPassword");
            else
                KIV_DEBUG("Configuration file is missing Server.Broker.Username or Server.Broker.ShadowPassword");
        }
        return AUTH_UNKNOWN_USER;
    }
    // One name for both accounts would leave open which of them is signing in, so every broker
    // sign-in is denied until the names differ, whatever name was typed.
    if (broker == s_authUserName.get())
    {
        KivLogger::error("Error: Can't authenticate broker because broker username matches the other config file "
                         "username.");
        return AUTH_DENIED;
    }
    runAsUser = broker;
    if (name != broker)
        return AUTH_UNKNOWN_USER;
    KivAuthCode code = AUTH_DENIED;
    verifyShadow(password, shadow, code);
    return code;
}

const char* const KivAuth::kPAMBusyText = "Too many attempts.  Try again in a few seconds";

// Runs the PAM check in the pool and then looks at who else uses the machine. The ticket carries
// the caller's address and attempt counts in, and the failure delay and any result of the
// configuration check out. If the pool does not perform the check, the call throws instead of
// returning a code. The caller has to apply failDelay itself, in that case too, so it should read
// the ticket after an exception as well.
KivAuthCode KivAuth::checkOSCredentials(std::string name, std::string password, std::string& hostName,
                                        std::string& consoleUser, OSCheckTicket* ticket)
{
    if (!s_osAuthenticationEnabled)
        return AUTH_DISABLED;
    KIV_TRACE("Attempting os authentication for '" + name + "'");
    hostName.clear();
    consoleUser.clear();
    // Stands in when the caller passes no ticket, so the code below needs no null tests.
    OSCheckTicket local;
    OSCheckTicket& place = ticket ? *ticket : local;
    // Clears what an earlier use of the ticket left behind. configCode is not reset, so it means
    // something only while configChecked is true.
    place.crowded = false;
    place.configChecked = false;
    place.failDelay = std::chrono::microseconds(0);
    int pamCode = AUTH_DENIED;
    // The job uses this call's variables by reference, so run must not return while the job could
    // still execute.
    const PAMCheckPool::Outcome outcome = PAMCheckPool::instance().run(
        [&] {
            // A name PAM cannot know need not wait out PAM's failure delay
            // when its password is right. The check still takes a pool turn,
            // so guesses at it are paced as before.
            if (place.configFirst)
            {
                place.configCode = checkConfigCredentials(name, password, place.configRunAs);
                place.configChecked = true;
                // Ends the job without asking PAM. A configuration check with any other result
                // goes on to PAM.
                if (place.configCode == AUTH_ACCEPTED)
                    return static_cast<int>(AUTH_UNKNOWN_USER);
            }
            return static_cast<int>(checkPAMCredentials(name, password, place.failDelay));
        },
        PAMCheckPool::Standing{place.failures, place.attempts}, place.address, pamCode);
    if (outcome != PAMCheckPool::Outcome::Checked)
    {
        place.crowded = outcome == PAMCheckPool::Outcome::Crowded;
        // Paced like a wrong password: a client turned away at once would
        // ask again at once, and a crowd of them would keep the queue full.
        // Spread (1 to 3 s), so that a crowd turned away together does not
        // come back together.
        thread_local std::minstd_rand spread(
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                  static_cast<long long>(std::hash<std::thread::id>()(std::this_thread::get_id()))));
        // Each thread has its own generator, so no lock is needed; the thread id in the seed keeps
        // threads that start at the same moment from drawing the same delays.
        place.failDelay = std::chrono::milliseconds(1000 + static_cast<int>(spread() % 2001));
        throw AuthenticationDeniedException(kPAMBusyText);
    }
    // The name belongs to the configuration file's account, not to an operating system user. The
    // caller finds the acceptance in the ticket's configCode and configRunAs.
    if (place.configChecked && place.configCode == AUTH_ACCEPTED)
        return AUTH_UNKNOWN_USER;
    const KivAuthCode result = pamCode == AUTH_ACCEPTED ? AUTH_ACCEPTED : AUTH_DENIED;
    std::string user;
    std::string account;
    // Filled in for a denied password too; hostName, by contrast, stays empty unless the strict
    // check below runs.
    if (OSSession::getActiveUser(user, account))
        consoleUser = user;
    if (result == AUTH_DENIED)
        return result;
    if (s_osStrictOSUsernameCheck && isAnotherOSUserSignedIn(name, consoleUser, account, hostName))
        return AUTH_OTHER_USER;
    return result;
}

namespace {

/// What a PAM conversation shares with this server: the password to answer
/// with and the failure delay PAM asked for.
struct PamExchange
{
    // Borrowed from checkPAMCredentials, whose buffer has to outlive the PAM session.
    const char* password = nullptr;
    unsigned int failDelayUs = 0;
};

// PAM calls this instead of sleeping after a failure: the check thread goes
// back to the pool at once, and the caller delays the refusal instead.
void recordFailDelay(int status, unsigned int delayUs, void* appData)
{
    // PAM passes the final status along, and a success needs no delay.
    if (status != PAM_SUCCESS && appData != nullptr)
        static_cast<PamExchange*>(appData)->failDelayUs = delayUs;
}

} // namespace

// Answers PAM's prompts with the password from the exchange. It can't ask anyone anything, so
// prompts other than hidden-input ones are left without an answer.
int pamconv(int count, const struct pam_message** messages, struct pam_response** responses, void* appData)
{
    if (count <= 0 || !responses)
        return PAM_CONV_ERR;
    // PAM frees the array and each answer with free(), so they must come from calloc and strndup,
    // not from new. Zeroed memory also leaves the answers to other message styles null.
    auto* replies =
        static_cast<struct pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(struct pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    const char* password = appData != nullptr ? static_cast<const PamExchange*>(appData)->password : nullptr;
    for (int i = 0; i < count; ++i)
    {
        // Each hidden prompt gets the same password, cut to at most 255 bytes.
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
            replies[i].resp = strndup(password ? password : "", 255);
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// For callers that have no use for the delay: it is waited out here, on the calling thread.
KivAuthCode KivAuth::checkPAMCredentials(std::string name, std::string password)
{
    std::chrono::microseconds delay{0};
    const KivAuthCode code = checkPAMCredentials(std::move(name), std::move(password), delay);
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    return code;
}

// Accepts only if every step succeeds, from opening the session to the account check; result
// carries the first failure past the remaining steps. The delay that PAM asked for is returned in
// failDelay, and it is zero on success.
KivAuthCode KivAuth::checkPAMCredentials(std::string name, std::string password, std::chrono::microseconds& failDelay)
{
    const std::string service = trimAscii(s_authPamService.get());
    // PAM's answers are taken from this buffer through the exchange, so it must not be changed or
    // wiped before pam_end.
    std::string passwordCopy = password;
    PamExchange exchange;
    exchange.password = passwordCopy.data();
    struct pam_conv conversation = {pamconv, &exchange};
    pam_handle_t* handle = nullptr;
    int result = pam_start(service.c_str(), name.c_str(), &conversation, &handle);
    if (result == PAM_SUCCESS)
    {
        // PAM's delay after a wrong password (2 s and more) slows a guesser;
        // waited here, it would hold a check thread, and a storm of wrong
        // passwords would queue every check behind delays.
        void (*delayFunction)(int, unsigned int, void*) = recordFailDelay;
        // Has to be set before pam_authenticate, which is where the delay falls due. If PAM
        // refuses the item, no password is tried and the check ends as denied.
        result = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delayFunction));
        if (result == PAM_SUCCESS)
            result = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        // Locked, expired or disabled accounts pass authentication but not
        // the account step.
        if (result == PAM_SUCCESS)
            result = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    // The handle stays null when pam_start failed. PAM hands the last result to its modules'
    // clean-up.
    if (handle)
        pam_end(handle, result);
    std::fill(passwordCopy.begin(), passwordCopy.end(), '\0');
    failDelay = result == PAM_SUCCESS ? std::chrono::microseconds(0) : std::chrono::microseconds(exchange.failDelayUs);
    KIV_TRACE("pam result = " + std::to_string(result));
    return result == PAM_SUCCESS ? AUTH_ACCEPTED : AUTH_DENIED;
}

// Looks at two places: the host connected to this server, whose name is returned in hostName, and
// the user at the console. Either one being somebody else is enough: for "user1", a connected host
// "user1" and a console user "user2" give true.
bool KivAuth::isAnotherOSUserSignedIn(std::string name, std::string consoleUser, std::string consoleAccount,
                                      std::string& hostName)
{
    bool result = false;
    if (WebHub::get().getConnectedHost(hostName))
        result = !isSameUser(name, hostName, consoleAccount);
    // In a login session, or with nobody at the console, the connected host alone decides.
    if (OSSession::isLoginSession() || consoleUser.empty())
        return result;
    if (!isSameUser(name, consoleUser, consoleAccount))
        return true;
    return result;
}

// Runs the configured script with the user's name as its argument and accepts the sign-in only on
// exit status 0. Without a configured script everyone passes. A file that fails the checks gives
// AUTH_CONFIG_ERROR, a script that fails or overruns gives AUTH_DENIED, both with the reason in
// error; a script that can't be started throws.
KivAuthCode KivAuth::runAuthProlog(std::string user, std::string& error)
{
    const std::string key = "Server.Auth.OnSignIn";
    if (!s_authOnSignIn.inConfigSet())
        return AUTH_ACCEPTED;
    const std::string script = trimAscii(s_authOnSignIn.get());
    if (script.empty())
        return AUTH_ACCEPTED;
    struct stat info;
    // stat follows symbolic links, so the type, owner and mode tested below are those of the
    // target.
    if (::stat(script.c_str(), &info) != 0)
    {
        error = key + " " + script + " doesn't exist";
        return AUTH_CONFIG_ERROR;
    }
    if (!S_ISREG(info.st_mode) || ::access(script.c_str(), X_OK) != 0)
    {
        error = key + " " + script + " isn't an executable script";
        return AUTH_CONFIG_ERROR;
    }
    // The script runs with the server's root rights: only a root-owned file
    // that nobody else may change is trusted.
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        error = key + " " + script + " must be owned by root and not writable by others";
        return AUTH_CONFIG_ERROR;
    }
    KivLogger::information("Running " + key + " script " + script + " " + user);
    const int pid = launchProgram(script, {user}, true);
    if (pid <= 0)
        throw Poco::SystemException("Cannot start " + key + " script " + script);
    const uint64_t deadline = getTickCount() + static_cast<uint64_t>(s_prologTimeoutSec.load()) * 1000;
    // Stays -1 if waitpid fails for good, which is then reported as a failed script.
    int status = -1;
    for (;;)
    {
        int waitStatus = 0;
        const int reaped = ::waitpid(pid, &waitStatus, WNOHANG);
        if (reaped == pid)
        {
            // Signals are moved above the range of exit codes: exit code 3 gives 3, while death by
            // signal 9 gives 265, so a killed script can never look like a success.
            status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 256 + WTERMSIG(waitStatus);
            break;
        }
        if (reaped < 0 && errno != EINTR)
            break;
        if (getTickCount() >= deadline)
        {
            ::kill(pid, SIGKILL);
            // Waits for the killed script to be reaped, so that no zombie process is left; an
            // interrupted wait is repeated.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
            {
            }
            error = key + " script timed out after " + std::to_string(s_prologTimeoutSec.load()) + " seconds";
            return AUTH_DENIED;
        }
        sleepMS(10);
    }
    if (status == 0)
        return AUTH_ACCEPTED;
    error = key + " script returned " + std::to_string(status);
    return AUTH_DENIED;
}

// Compares byte by byte, so case matters; the sizes are tested first because memcmp reads the same
// length from both.
bool isSameUserNameString(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Names match directly or through the account name that the system gives for one of them. Both
// directions are tried, since either side may hold the alternative form; other is only compared
// directly.
bool isSameUser(std::string name, std::string user, std::string other)
{
    if (name == user || name == other)
        return true;
    std::string account;
    if (getAccountName(user, account) && !account.empty() && account == name)
        return true;
    // Emptied so that the second lookup is not judged by what the first one left.
    account.clear();
    if (getAccountName(name, account) && !account.empty() && account == user)
        return true;
    return false;
}

} // namespace kiv
