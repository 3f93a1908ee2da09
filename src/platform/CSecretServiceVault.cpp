/*
 * Reads, stores and deletes one password per server and login in a Secret Service keyring through
 * libsecret. Each public call first asks the session bus whether a provider owns the service name,
 * then opens a fresh service connection, builds the two-attribute lookup and runs a synchronous
 * libsecret call. CCancelAfter bounds those calls: a helper thread cancels a GCancellable once the
 * time runs out, unless the guard's destructor wakes it first. Locked items or collections are
 * unlocked only when allowUnlock is set, under the separate unlockTimeoutMs. Small holder structs
 * release the GLib objects on every return path.
 */
#include "CSecretServiceVault.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
// A password longer than this in the keyring is not ours to use.
constexpr size_t KEYRING_MAX_PASSWORD_BYTES = 4096;

const SecretSchema* PasswordSchema()
{
    // Built once, on first use; s{} zeroes the unused attribute slots, and libsecret takes the
    // first slot without a name as the end of the list.
    static const SecretSchema schema = []
    {
        SecretSchema s{};
        s.name = KEYRING_SCHEMA_NAME;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {KEYRING_ATTR_SERVER, SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {KEYRING_ATTR_LOGIN, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// A GCancellable that cancels itself when the time is up: the libsecret and
// GDBus calls that use it then return with an error.
class CCancelAfter
{
public:
    explicit CCancelAfter(int ms)
        : cancellable(g_cancellable_new()),
          thread(
              [this, ms]
              {
                  std::unique_lock<std::mutex> l(mutex);
                  // With its predicate, wait_for returns false only when the time ran out while
                  // done was still false, so an early destructor never triggers the cancel.
                  if (!changed.wait_for(l, std::chrono::milliseconds(ms), [this] { return done; }))
                      g_cancellable_cancel(cancellable);
              })
    {
    }
    // Setting done under the mutex before notifying means the thread either sees it before waiting
    // or is woken by the notify; joining before the unref keeps the thread from cancelling a freed
    // object.
    ~CCancelAfter()
    {
        {
            std::lock_guard<std::mutex> l(mutex);
            done = true;
        }
        changed.notify_all();
        thread.join();
        g_object_unref(cancellable);
    }
    CCancelAfter(const CCancelAfter&) = delete;
    CCancelAfter& operator=(const CCancelAfter&) = delete;

    GCancellable* cancellable;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    // Declared last, so the thread starts only after the cancellable, mutex, condition and flag it
    // uses are constructed.
    std::thread thread;
};

// Owns what libsecret and GLib hand back.
struct CErrorHolder
{
    GError* error = nullptr;
    ~CErrorHolder() { g_clear_error(&error); }
    bool Failed() const { return error != nullptr; }
};

struct CServiceHolder
{
    SecretService* service = nullptr;
    ~CServiceHolder()
    {
        if (service != nullptr)
            g_object_unref(service);
    }
};

struct CAttributes
{
    GHashTable* table;
    CAttributes(const std::string& server, const std::string& login)
        : table(secret_attributes_build(PasswordSchema(), KEYRING_ATTR_SERVER, server.c_str(),
                                        KEYRING_ATTR_LOGIN, login.c_str(), nullptr))
    {
    }
    ~CAttributes()
    {
        if (table != nullptr)
            g_hash_table_unref(table);
    }
    CAttributes(const CAttributes&) = delete;
    CAttributes& operator=(const CAttributes&) = delete;
};

struct CObjectList
{
    GList* list = nullptr;
    // A null list frees nothing; otherwise each element loses one reference and the list cells are
    // freed.
    ~CObjectList() { g_list_free_full(list, g_object_unref); }
};

// Without a bus address GLib would try to start a bus of its own (X11
// autolaunch); a session without one has no keyring either.
bool SessionBusConfigured()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return true;
    // With no address set, the bus counts as configured only when $XDG_RUNTIME_DIR/bus exists and
    // is a socket.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return false;
    struct stat st
    {
    };
    const std::string socket = std::string(runtime) + "/bus";
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A fresh connection to the provider each time: a provider restarted since
// the last call must not meet a stale session.
bool OpenService(CServiceHolder& holder, GCancellable* cancellable)
{
    CErrorHolder e;
    holder.service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, cancellable, &e.error);
    // A null service and a set error both count as failure.
    return holder.service != nullptr && !e.Failed();
}

bool UnlockObjects(SecretService* service, GList* objects, int timeoutMs)
{
    CCancelAfter deadline(timeoutMs);
    CErrorHolder e;
    CObjectList unlocked;
    const gint count = secret_service_unlock_sync(service, objects, deadline.cancellable,
                                                  &unlocked.list, &e.error);
    // Success needs no error and at least one object reported as unlocked; a cancel at the
    // deadline makes it fail.
    return !e.Failed() && count > 0 && unlocked.list != nullptr;
}
} // namespace

bool CSecretServiceVault::IsProviderRunning() const
{
    if (!SessionBusConfigured())
        return false;
    // One bound covers both getting the bus and the name query, which also carries callTimeoutMs
    // as its own D-Bus timeout.
    CCancelAfter deadline(callTimeoutMs);
    CErrorHolder e;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable, &e.error);
    if (bus == nullptr)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", KEYRING_SERVICE_NAME), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, deadline.cancellable, &e.error);
    g_object_unref(bus);
    if (reply == nullptr)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

VaultResult CSecretServiceVault::Lookup(const std::string& server, const std::string& login,
                                        std::string& password)
{
    if (!IsProviderRunning())
        return VAULT_UNAVAILABLE;
    CServiceHolder service;
    CObjectList items;
    {
        CCancelAfter deadline(callTimeoutMs);
        if (!OpenService(service, deadline.cancellable))
            return VAULT_UNAVAILABLE;
        CAttributes attributes(server, login);
        CErrorHolder e;
        items.list = secret_service_search_sync(service.service, PasswordSchema(), attributes.table,
                                                SECRET_SEARCH_ALL, deadline.cancellable, &e.error);
        if (e.Failed())
            return VAULT_UNAVAILABLE;
    }
    // A search with no match is VAULT_NOT_FOUND; any error before this point is VAULT_UNAVAILABLE.
    if (items.list == nullptr)
        return VAULT_NOT_FOUND;

    // An unlocked copy first; otherwise the first item, unlocked on request.
    SecretItem* chosen = nullptr;
    for (GList* l = items.list; l != nullptr; l = l->next)
    {
        auto* item = static_cast<SecretItem*>(l->data);
        if (!secret_item_get_locked(item))
        {
            chosen = item;
            break;
        }
    }
    if (chosen == nullptr)
    {
        chosen = static_cast<SecretItem*>(items.list->data);
        // An item does exist here, so a forbidden unlock reports VAULT_UNAVAILABLE, not
        // VAULT_NOT_FOUND.
        if (!allowUnlock)
            return VAULT_UNAVAILABLE;
        // A one-element list on the stack, used only for the duration of the unlock call.
        GList one{chosen, nullptr, nullptr};
        if (!UnlockObjects(service.service, &one, unlockTimeoutMs))
            return VAULT_UNAVAILABLE;
    }

    // A fresh bound, since an unlock may have used up much of the time.
    CCancelAfter deadline(callTimeoutMs);
    CErrorHolder e;
    if (!secret_item_load_secret_sync(chosen, deadline.cancellable, &e.error) || e.Failed())
        return VAULT_UNAVAILABLE;
    SecretValue* value = secret_item_get_secret(chosen);
    if (value == nullptr)
        return VAULT_UNAVAILABLE;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    VaultResult result = VAULT_NOT_FOUND;
    // An empty secret, or one over the limit (for example 5000 bytes), reads as VAULT_NOT_FOUND
    // and leaves password unchanged.
    if (bytes != nullptr && length > 0 && length <= KEYRING_MAX_PASSWORD_BYTES)
    {
        password.assign(bytes, length);
        result = VAULT_FOUND;
    }
    secret_value_unref(value);
    return result;
}

bool CSecretServiceVault::Store(const std::string& server, const std::string& login,
                                const std::string& password)
{
    // Bad input is refused before the bus is touched at all.
    if (password.empty() || password.size() > KEYRING_MAX_PASSWORD_BYTES || !IsProviderRunning())
        return false;
    // One bound for the plain calls together (an exit waits for them), the
    // unlock dialog apart.
    CCancelAfter deadline(callTimeoutMs);
    CServiceHolder service;
    if (!OpenService(service, deadline.cancellable))
        return false;
    CErrorHolder e;
    // Without a default keyring the provider would ask for a new keyring
    // password; the file keeps the password instead.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service.service, SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, deadline.cancellable, &e.error);
    if (collection == nullptr)
        return false;
    // Created only after the null check, so it never unrefs a null collection; every later return
    // releases it.
    struct CCollectionHolder
    {
        SecretCollection* c;
        ~CCollectionHolder() { g_object_unref(c); }
    } holder{collection};
    // Even a collection that came back with a set error is treated as a failure.
    if (e.Failed())
        return false;

    // After an unlock, which may have used up the first bound, a new one.
    GCancellable* cancellable = deadline.cancellable;
    std::unique_ptr<CCancelAfter> afterUnlock;
    if (secret_collection_get_locked(collection))
    {
        if (!allowUnlock)
            return false;
        GList one{collection, nullptr, nullptr};
        if (!UnlockObjects(service.service, &one, unlockTimeoutMs))
            return false;
        // The first deadline keeps running, so item creation gets a new bound after the unlock.
        afterUnlock = std::make_unique<CCancelAfter>(callTimeoutMs);
        cancellable = afterUnlock->cancellable;
    }

    CAttributes attributes(server, login);
    SecretValue* value =
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    const std::string label = "Zerkon Vistel: " + login + "@" + server;
    // With REPLACE, an item carrying the same attributes is overwritten rather than joined by a
    // second one.
    SecretItem* item =
        secret_item_create_sync(collection, PasswordSchema(), attributes.table, label.c_str(),
                                value, SECRET_ITEM_CREATE_REPLACE, cancellable, &e.error);
    // Released whether or not creation succeeded.
    secret_value_unref(value);
    if (item == nullptr)
        return false;
    g_object_unref(item);
    return !e.Failed();
}

bool CSecretServiceVault::Clear(const std::string& server, const std::string& login)
{
    if (!IsProviderRunning())
        return false;
    CServiceHolder service;
    CCancelAfter deadline(callTimeoutMs);
    if (!OpenService(service, deadline.cancellable))
        return false;
    CAttributes attributes(server, login);
    CErrorHolder e;
    // The call's return value is ignored, so Clear returns false only when an error is set.
    secret_service_clear_sync(service.service, PasswordSchema(), attributes.table,
                              deadline.cancellable, &e.error);
    return !e.Failed();
}
