#include "common/secrets/keyring.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "platform/registry/registry.h"

namespace kd::secrets {
namespace {

using std::chrono::milliseconds;

constexpr const char kSecretService[] = "org.freedesktop.secrets";

const SecretSchema* Schema() {
    static const SecretSchema schema = {kKeyringSchema,
                                        SECRET_SCHEMA_NONE,
                                        {{"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Everything on the bus goes through one private main context, one call at a time.
std::mutex gMutex;
GMainContext* gContext = nullptr;
GDBusConnection* gBus = nullptr;  // kept for the life of the process
milliseconds gLimit{3000};
bool gGaveUp = false;  // a call ran out of its limit: the keyring is not asked again

struct ErrorText {
    GError* error = nullptr;
    ~ErrorText() { g_clear_error(&error); }
    std::string Text() const { return error ? error->message : "no reason given"; }
};

// The answer of one asynchronous call. When the caller stopped waiting before it came, the
// record is left behind for the late callback to write into.
struct Pending {
    GAsyncResult* result = nullptr;
    bool expired = false;
    ~Pending() {
        if (result) g_object_unref(result);
    }
};

void OnAnswer(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

GSource* AddTimer(milliseconds after, GSourceFunc fn, gpointer data) {
    GSource* timer = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(timer, fn, data, nullptr);
    g_source_attach(timer, gContext);
    return timer;
}

// Starts one call on the private context and waits for its answer: at most the limit, then the
// call is cancelled, and after one more second it is given up. `finish` reads the answer; false
// when there was none. Called with gMutex held.
bool Await(const char* what, const std::function<void(GCancellable*, Pending*)>& start,
           const std::function<void(GAsyncResult*)>& finish) {
    if (gGaveUp) return false;
    if (!gContext) gContext = g_main_context_new();
    g_main_context_push_thread_default(gContext);
    auto* pending = new Pending;
    GCancellable* cancel = g_cancellable_new();
    start(cancel, pending);
    GSource* cancelTimer = AddTimer(
        gLimit,
        [](gpointer c) -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(c));
            return G_SOURCE_REMOVE;
        },
        cancel);
    GSource* giveUpTimer = AddTimer(
        gLimit + milliseconds(1000),
        [](gpointer p) -> gboolean {
            static_cast<Pending*>(p)->expired = true;
            return G_SOURCE_REMOVE;
        },
        pending);
    while (!pending->result && !pending->expired) g_main_context_iteration(gContext, TRUE);
    const bool cancelled = g_cancellable_is_cancelled(cancel);
    g_source_destroy(cancelTimer);
    g_source_unref(cancelTimer);
    g_source_destroy(giveUpTimer);
    g_source_unref(giveUpTimer);
    g_main_context_pop_thread_default(gContext);
    if (!pending->result || cancelled) {
        gGaveUp = true;
        LogPrintf(
            "the keyring did not answer within %lld ms (%s): passwords are read from and "
            "written to the user hive from now on",
            static_cast<long long>(gLimit.count()), what);
        if (pending->result) {
            delete pending;
            g_object_unref(cancel);
        }
        // Otherwise the answer may still come: the record and the cancellable stay for it.
        return false;
    }
    finish(pending->result);
    delete pending;
    g_object_unref(cancel);
    return true;
}

// Where the session bus is, without letting GLib start one of its own: a bus that is not there
// is not made.
bool SessionBusNamed(std::string& why) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
        S_ISSOCK(st.st_mode))
        return true;
    why = "no session bus (DBUS_SESSION_BUS_ADDRESS is unset and there is no $XDG_RUNTIME_DIR/bus)";
    return false;
}

bool ConnectBus(std::string& why) {
    ErrorText e;
    if (!Await(
            "connecting to the session bus",
            [](GCancellable* c, Pending* p) { g_bus_get(G_BUS_TYPE_SESSION, c, OnAnswer, p); },
            [&](GAsyncResult* r) { gBus = g_bus_get_finish(r, &e.error); })) {
        why = "the session bus did not answer";
        return false;
    }
    if (!gBus) {
        why = "the session bus cannot be reached: " + e.Text();
        return false;
    }
    // The bus going away later must not end the program; the passwords fall back to the hive.
    g_dbus_connection_set_exit_on_close(gBus, FALSE);
    return true;
}

// One method of the bus itself; null when it failed.
GVariant* BusCall(const char* method, GVariant* args, const char* replyType) {
    GVariant* reply = nullptr;
    ErrorText e;
    Await(
        method,
        [&](GCancellable* c, Pending* p) {
            g_dbus_connection_call(gBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(replyType),
                                   G_DBUS_CALL_FLAGS_NONE, static_cast<int>(gLimit.count()), c,
                                   OnAnswer, p);
        },
        [&](GAsyncResult* r) { reply = g_dbus_connection_call_finish(gBus, r, &e.error); });
    return reply;
}

// A Secret Service runs on the bus or is started by it on the first call.
bool ServiceOnBus(std::string& why) {
    bool found = false;
    if (GVariant* owned = BusCall("NameHasOwner", g_variant_new("(s)", kSecretService), "(b)")) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        g_variant_unref(owned);
        found = has;
    }
    if (!found && !gGaveUp) {
        if (GVariant* names = BusCall("ListActivatableNames", nullptr, "(as)")) {
            GVariantIter* it = nullptr;
            const char* name = nullptr;
            g_variant_get(names, "(as)", &it);
            while (!found && g_variant_iter_next(it, "&s", &name))
                found = std::string(name) == kSecretService;
            g_variant_iter_free(it);
            g_variant_unref(names);
        }
    }
    if (!found) why = std::string("no Secret Service (") + kSecretService + ") on the session bus";
    return found;
}

std::string Setting(const char* name) {
    std::string value;
    RegGetString(name, value);
    return value;
}

// The account a password belongs to: "FaxServerPass" → "FaxServerUser".
std::string UserOf(const std::string& name) {
    const std::string suffix = "Pass";
    if (name.size() < suffix.size() || name.compare(name.size() - 4, 4, suffix) != 0) return {};
    return Setting((name.substr(0, name.size() - 4) + "User").c_str());
}

class Attributes {
  public:
    explicit Attributes(const std::string& setting) : setting_(setting) {
        table_ = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table_, const_cast<char*>("setting"), setting_.data());
    }
    void AddAccount() {
        server_ = Setting("FaxServerName");
        user_ = UserOf(setting_);
        g_hash_table_insert(table_, const_cast<char*>("server"), server_.data());
        g_hash_table_insert(table_, const_cast<char*>("user"), user_.data());
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table() const { return table_; }
    std::string Label() const {
        std::string label = "ZORV-Client: " + setting_;
        if (!user_.empty() || !server_.empty()) label += " (" + user_ + "@" + server_ + ")";
        return label;
    }

  private:
    std::string setting_, server_, user_;
    GHashTable* table_;
};

// Removes every item of `name`; true when none is left.
bool ClearLocked(const char* name, std::string& why) {
    Attributes attrs(name);
    ErrorText e;
    if (!Await(
            "removing a password",
            [&](GCancellable* c, Pending* p) {
                secret_password_clearv(Schema(), attrs.table(), c, OnAnswer, p);
            },
            [&](GAsyncResult* r) { secret_password_clear_finish(r, &e.error); })) {
        why = "no answer";
        return false;
    }
    if (e.error) why = e.Text();
    return !e.error;
}

bool StoreLocked(const char* name, const std::string& text, std::string& why) {
    // One item per setting: the account it was stored for may have changed since.
    if (!ClearLocked(name, why)) return false;
    Attributes attrs(name);
    attrs.AddAccount();
    const std::string label = attrs.Label();
    ErrorText e;
    gboolean stored = FALSE;
    if (!Await(
            "storing a password",
            [&](GCancellable* c, Pending* p) {
                secret_password_storev(Schema(), attrs.table(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), text.c_str(), c, OnAnswer, p);
            },
            [&](GAsyncResult* r) { stored = secret_password_store_finish(r, &e.error); })) {
        why = "no answer";
        return false;
    }
    if (!stored) why = e.Text();
    return stored;
}

class KeyringStore : public PasswordStore {
  public:
    Found Find(const char* name, std::string& text) override {
        std::lock_guard<std::mutex> lock(gMutex);
        text.clear();
        Attributes attrs(name);
        ErrorText e;
        gchar* secret = nullptr;
        if (!Await(
                "reading a password",
                [&](GCancellable* c, Pending* p) {
                    secret_password_lookupv(Schema(), attrs.table(), c, OnAnswer, p);
                },
                [&](GAsyncResult* r) { secret = secret_password_lookup_finish(r, &e.error); }))
            return Found::kFailed;
        if (e.error) {
            // Every request reads the password: say it once per setting, not at every request.
            if (unreadable_.insert(name).second)
                LogPrintf("the keyring could not be read for %s (%s): the hives are used", name,
                          e.Text().c_str());
            return Found::kFailed;
        }
        if (!secret) return Found::kNo;
        text = secret;
        secret_password_free(secret);
        return Found::kYes;
    }

    bool Keep(const char* name, const std::string& text) override {
        std::lock_guard<std::mutex> lock(gMutex);
        std::string why;
        if (StoreLocked(name, text, why)) return true;
        LogPrintf("the keyring did not take %s (%s): it is kept scrambled in the user hive", name,
                  why.c_str());
        return false;
    }

    bool Forget(const char* name) override {
        std::lock_guard<std::mutex> lock(gMutex);
        std::string why;
        if (ClearLocked(name, why)) return true;
        LogPrintf("the keyring could not remove %s: %s", name, why.c_str());
        return false;
    }

  private:
    std::set<std::string> unreadable_;  // guarded by gMutex
};

// The user hive's passwords into the keyring; each leaves the hive only once the keyring has it.
void MoveHivePasswords() {
    for (const char* name : kUserPasswords) {
        std::string key, valueName;
        RegSplitName(name, key, valueName);
        kd::reg::Value value;
        if (!kd::reg::GetValue(kd::reg::Root::CurrentUser, key, valueName, value)) continue;
        std::string text;
        if (!PasswordOfValue(value, text)) {
            LogPrintf("%s stays in the user hive: it is not a readable password", name);
            continue;
        }
        std::string why;
        bool stored;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            stored = StoreLocked(name, text, why);
        }
        std::fill(text.begin(), text.end(), '\0');
        if (!stored) {
            LogPrintf("%s stays in the user hive: the keyring did not take it (%s)", name,
                      why.c_str());
            continue;
        }
        if (kd::reg::DeleteValue(kd::reg::Root::CurrentUser, key, valueName) || errno == ENOENT)
            LogPrintf("%s moved from the user hive into the keyring", name);
        else
            LogPrintf("%s is in the keyring, but its old value stays in the user hive: error %d",
                      name, errno);
    }
}

KeyringUse Probe(milliseconds limit) {
    std::string why;
    bool found;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gLimit = limit;
        found = SessionBusNamed(why) && ConnectBus(why) && ServiceOnBus(why);
    }
    if (!found) {
        LogPrintf("passwords stay scrambled in the user hive: %s", why.c_str());
        return KeyringUse::kNone;
    }
    static KeyringStore store;
    RegSetPasswordStore(&store);
    LogPrintf("passwords are kept in the desktop's keyring (Secret Service on the session bus)");
    MoveHivePasswords();
    return KeyringUse::kKeyring;
}

}  // namespace

KeyringUse UseDesktopKeyring(milliseconds limit) {
    static const KeyringUse use = Probe(limit);
    return use;
}

}  // namespace kd::secrets
