#pragma once
// Helpers of the tests over a configuration folder: files written in a temporary folder,
// account entries, and a folder with Server.xml, server administrators and adaptors with
// virtual hosts.

#include "core/XoString.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fronttest {

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string users(const std::string& entries, const std::string& extra = "") {
    return "<Root>" + extra + "<UserList>" + entries + "</UserList></Root>";
}

inline std::string user(const std::string& name, const std::string& passwordElement,
                        const std::string& more = "") {
    return "<User name=\"" + name + "\">" + passwordElement + more + "</User>";
}

inline std::string clear(const std::string& password) {
    return "<Password>" + password + "</Password>";
}

// A configuration folder: Server.xml, server administrators and adaptors with virtual
// hosts (see the comments on each entry).
class ConfTree {
public:
    ConfTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zymfrontXXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        dir = ::mkdtemp(name.data());
        writeFile(dir / "Server.xml", "<Root><Server><AdminServer/></Server></Root>");
        writeFile(
            dir / "Users.xml",
            users(user("admin", clear("secret")) +
                      // Base64 of "s3cret"
                      user("b64user", "<Password encrypt=\"TRUE\">czNjcmV0</Password>") +
                      // "yes" is no encryption: the text itself is the password
                      user("b64yes", "<Password encrypt=\"yes\">c2VjcmV0</Password>") +
                      user("hashuser",
                           "<Password encrypt=\"pbkdf2\">" + hashOf("hashed") + "</Password>") +
                      user("nopass", "") + user("emptypass", clear("")) +
                      user("dup", clear("one")) + user("dup", clear("two")) +
                      user("limited", clear("lpw"),
                           "<Allow>10.1.1.1</Allow><Order>Allow,Deny</Order>"),
                  "<AdminServer><HTTPCommands><Enable>true</Enable><Allow>ping,getApps</Allow>"
                  "</HTTPCommands></AdminServer>"));
        writeFile(dir / "_defaultRoot_" / "Adaptor.xml", "<Root/>");
        writeFile(dir / "_defaultRoot_" / "_defaultVHost_" / "Users.xml",
                  users(user("vadmin", clear("vpw"))));
        writeFile(dir / "_defaultRoot_" / "alpha" / "Vhost.xml",
                  "<Root><AliasList><Alias> alpha.example.com </Alias></AliasList></Root>");
        writeFile(dir / "_defaultRoot_" / "alpha" / "Users.xml",
                  users(user("alphaadmin", clear("apw"))));
        writeFile(dir / "_defaultRoot_" / "closed" / "Users.xml",
                  users(user("closedadmin", clear("cpw"))));
        writeFile(dir / "_defaultRoot_" / "closed" / "Vhost.xml.disabled", "");
        writeFile(dir / "adp2" / "Adaptor.xml", "<Root/>");
        writeFile(dir / "adp2" / "beta" / "Users.xml", users(user("betaadmin", clear("bpw"))));
        writeFile(dir / "adp2" / "beta" / "Vhost.xml",
                  "<Root><AliasList><Alias>b-alias</Alias></AliasList></Root>");
        // Not an adaptor: no Adaptor.xml.
        writeFile(dir / "plain" / "gamma" / "Users.xml", users(user("gammaadmin", clear("gpw"))));
        // A virtual host whose account file has no UserList.
        writeFile(dir / "adp3" / "Adaptor.xml", "<Root/>");
        writeFile(dir / "adp3" / "broken" / "Users.xml", "<Root/>");
    }
    ~ConfTree() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    XoString folder() const { return XoString(dir.string().c_str()); }
    XoString serverXml() const { return XoString((dir / "Server.xml").string().c_str()); }
    // A stored password of the PBKDF2 form ("rounds$salt$hash", both in Base64) made with
    // OpenSSL itself, not with the service's code: 1000 rounds of HMAC-SHA256 over a fixed
    // salt, 32 bytes.
    static std::string hashOf(const std::string& password) {
        const unsigned char salt[16] = {'f', 'i', 'x', 't', 'u', 'r', 'e', '-',
                                        's', 'a', 'l', 't', '-', '1', '6', '!'};
        unsigned char digest[32];
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                          1000, EVP_sha256(), sizeof digest, digest);
        auto base64 = [](const unsigned char* bytes, int count) {
            std::string text(4 * ((count + 2) / 3) + 1, '\0');
            const int length =
                EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, count);
            text.resize(static_cast<size_t>(length));
            return text;
        };
        return "1000$" + base64(salt, sizeof salt) + "$" + base64(digest, sizeof digest);
    }

    std::filesystem::path dir;
};

} // namespace fronttest
