// The RustDesk client's configuration files: the permanent password in the
// client's own stored form, its id and salt, and a socks proxy to remove.
// Edits keep every line the store does not own as it was written.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace RustDeskConfig {

inline const Error kNoPassword = Error::New("no permanent password stored");
inline const Error kNoMachineId = Error::New("no machine id");
inline const Error kNotVersion01 = Error::New("stored password is not version 01 storage");
inline const Error kNotSealed = Error::New("stored value is not a v1 sealed box");
inline const Error kWrongKey = Error::New("stored value does not decrypt with this machine's key");
inline const Error kNotAHash = Error::New("stored password is not a hash");
inline const Error kHashLength = Error::New("stored password hash has the wrong length");

struct Reading {
    // As stored in the main file; empty when unknown.
    std::string Id;
    std::string Salt;
    // The stored password is the given one under the file's salt and this machine's key.
    bool PasswordMatches = false;
    // The second file configures a socks proxy.
    bool Proxy = false;
};

// What the remote-desktop operations need of the client's files, so that a
// test can put its own in place.
class RustDeskPasswordStore {
  public:
    virtual ~RustDeskPasswordStore() = default;
    virtual Result<bool> PermanentPasswordMatches(const std::string& password) const = 0;
    virtual Result<Reading> Read(const std::string& password) const = 0;
    virtual Result<bool> RemoveProxy() const = 0;
    virtual Error RestorePermanentPassword(const std::string& password,
                                           const std::string& salt) const = 0;
    virtual Error SetPermanentPassword(const std::string& password) const = 0;
};

class Store : public RustDeskPasswordStore {
  public:
    explicit Store(std::string path,
                   std::vector<std::string> machineIdPaths = {"/var/lib/dbus/machine-id",
                                                              "/etc/machine-id"})
        : path_(std::move(path)), machineIdPaths_(std::move(machineIdPaths)) {}

    const std::string& Path() const { return path_; }

    // RestorePermanentPassword(password, "").
    Error SetPermanentPassword(const std::string& password) const override;
    // Under the given salt, else the file's, else a new one.
    Error RestorePermanentPassword(const std::string& password,
                                   const std::string& salt) const override;
    Result<bool> PermanentPasswordMatches(const std::string& password) const override;
    Result<Reading> Read(const std::string& password) const override;
    // Drops the socks settings of the second file; answers whether there were any.
    Result<bool> RemoveProxy() const override;

    // The trimmed content of the first machine-id file that has one.
    Result<std::string> machineKey() const;
    // The main path with "2" before its ".toml" ending.
    std::string secondPath() const;

  private:
    std::string path_;
    std::vector<std::string> machineIdPaths_;
};

// The stored password: "01" + Base64(version 1, nonce, secretbox("00" +
// Base64(SHA-256(password + salt)))) under the key padded or cut to 32 bytes.
Result<std::string> EncodeStorage(std::string_view password, std::string_view salt,
                                  std::string_view key);
std::string encodeStorageWithNonce(std::string_view password, std::string_view salt,
                                   std::string_view key, std::string_view nonce);
Result<bool> StorageMatches(std::string_view stored, std::string_view salt,
                            std::string_view password, std::string_view key);
// The 32-byte hash inside a stored password.
Result<std::string> decodeStorage(std::string_view stored, std::string_view key);
Result<std::string> openSealed(std::string_view record, std::string_view key);

using TopLevel = std::map<std::string, std::string>;

// The id from "enc_id" when it opens, else the plain "id".
std::string storedId(const TopLevel& fields, std::string_view key);
// 32 characters of an alphabet without look-alike characters.
Result<std::string> newSalt();
inline constexpr std::string_view kSaltAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// The keys before the first table header, values unquoted; the last of a
// repeated key wins.
TopLevel topLevelFields(std::string_view content);
std::string unquote(std::string_view value);
// Every top-level line of a given key replaced; keys not found go on new lines
// at the very top ("password", then "salt").
std::string setTopLevelFields(std::string_view content, const TopLevel& fields);
bool isSocksKey(std::string_view line);
bool hasSocks(std::string_view content);
std::string withoutSocks(std::string_view content);

// Mode 0600; the directory is made 0700 when missing; durable when it returns.
Error writeAtomically(const std::string& path, std::string_view content);

}  // namespace RustDeskConfig
