#pragma once
// --web-config: TLS and basic auth for /metrics, in the file form every
// Prometheus exporter takes (its exporter toolkit's), so that a site's
// Prometheus, certificates and htpasswd -B hashes work unchanged:
//
//   tls_server_config:
//     cert_file: /etc/tq84/metrics.crt     # relative paths: from the file's folder
//     key_file: /etc/tq84/metrics.key
//     client_ca_file: /etc/tq84/clients.pem   # optional, with client_auth_type
//     client_auth_type: RequireAndVerifyClientCert
//     min_version: TLS12                    # or TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...                 # bcrypt only
//
// A setting the form has but this collector does not do is refused, not
// ignored: a site that asked for it would believe it has it.

#include "platform/Expected.h"

#include <QString>
#include <QStringList>

#include <map>
#include <string>

namespace exporter {

struct WebConfig
{
    QString certFile, keyFile;   // both, or neither for plain HTTP
    QString clientCaFile;        // clients' certificates are checked against it
    bool requireClientCert = false;
    bool tls13Only = false;
    std::map<std::string, std::string> users; // name to bcrypt hash; empty: no auth

    bool tls() const { return !certFile.isEmpty(); }
    bool operator==(const WebConfig &) const = default;
};

// Reads path, or says why (with its line) it is not one. Files others may
// read that hold secrets (the web config, the key) are named in warnings.
platform::Expected<WebConfig> ReadWebConfig(const QString &path, QStringList *warnings);
// Basic auth sends the password as it is: served off loopback without TLS,
// the warning that says so; nothing otherwise. listen: ListenAddress's form.
QString ClearPasswordsWarning(const WebConfig &web, const std::string &listen);

// Whether password is user's, by the hash crypt(3) checks. Costs a bcrypt
// round for a name that is not there too, so that the time tells nothing.
bool CheckPassword(const WebConfig &cfg, const std::string &user, const std::string &password);

} // namespace exporter
