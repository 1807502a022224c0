/*
 * Reads the YAML web settings into a WebConfig and answers the password checks made against it.
 * ReadWebConfig hands the path to readInto, which has Parser turn the libyaml event stream into a
 * tree of Nodes, then walks that tree and stops at the first thing it cannot accept. Line numbers
 * are kept in the tree so that a refusal can point at the setting. The result is copied out only
 * once everything has passed, so callers never see half-read settings. CheckPassword relies on
 * this step: the hashes it is given have already been through isBcrypt.
 */
#include "export/WebConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <crypt.h>
#include <yaml.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace exporter {

namespace {

// The document as a tree: the form needs mappings of scalars, nothing more.
struct Node
{
    enum Kind { Scalar, Mapping, Sequence } kind = Scalar;
    std::string text;
    // Tells "basic_auth_users:" with nothing beneath it, which mapping() below accepts as empty,
    // from a value that was written out.
    bool plainNull = false; // an empty or ~ value, not a quoted ""
    int line = 0;           // from 1
    // A pair of Nodes inside Node does not compile with clang's checks of
    // libstdc++: an entry is a type of its own, completed below.
    struct Entry;
    // For a sequence each item sits in key and value stays a blank Node.
    std::vector<Entry> entries;
};

struct Node::Entry
{
    Entry(Node k, Node v) : key(std::move(k)), value(std::move(v)) {}
    Node key, value;
};

// Good for one document: error starts empty, and document() both initializes and deletes the
// libyaml parser. Whoever returns false or nullopt has put the reason in error.
struct Parser
{
    yaml_parser_t parser{};
    QString error;

    bool next(yaml_event_t &e)
    {
        if (yaml_parser_parse(&parser, &e))
            return true;
        // libyaml counts lines from 0, people from 1. problem can be null, hence the fallback
        // text.
        error = QStringLiteral("line %1: %2")
                    .arg(parser.problem_mark.line + 1)
                    .arg(QString::fromUtf8(parser.problem ? parser.problem : "not YAML"));
        return false;
    }

    // The node whose first event is e (taken over).
    std::optional<Node> node(yaml_event_t &e)
    {
        Node n;
        n.line = int(e.start_mark.line) + 1;
        switch (e.type) {
        case YAML_SCALAR_EVENT: {
            // The length is passed because libyaml's value may hold zero bytes. The text must be
            // copied before the event is deleted, which frees it.
            n.text.assign(reinterpret_cast<const char *>(e.data.scalar.value), e.data.scalar.length);
            // plain_implicit is set only for unquoted scalars, so a bare ~ is null while "~" in
            // quotes stays text.
            n.plainNull = e.data.scalar.plain_implicit && (n.text.empty() || n.text == "~" || n.text == "null");
            yaml_event_delete(&e);
            return n;
        }
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_START_EVENT: {
            const bool mapping = e.type == YAML_MAPPING_START_EVENT;
            n.kind = mapping ? Node::Mapping : Node::Sequence;
            // Nothing of the start event is needed past this point, and freeing it here leaves the
            // loop's early returns with nothing to release.
            yaml_event_delete(&e);
            for (;;) {
                yaml_event_t k;
                if (!next(k))
                    return std::nullopt;
                // Nested collections consume their own end event inside the recursive call, and
                // libyaml balances the events, so an end seen here closes this very node.
                if (k.type == YAML_MAPPING_END_EVENT || k.type == YAML_SEQUENCE_END_EVENT) {
                    yaml_event_delete(&k);
                    return n;
                }
                std::optional<Node> key = node(k);
                if (!key)
                    return std::nullopt;
                // Sequences are kept rather than refused here. readInto, which knows what each
                // place should hold, then refuses them with the setting's name and line.
                if (!mapping) {
                    n.entries.emplace_back(std::move(*key), Node{});
                    continue;
                }
                yaml_event_t v;
                if (!next(v))
                    return std::nullopt;
                std::optional<Node> value = node(v);
                if (!value)
                    return std::nullopt;
                n.entries.emplace_back(std::move(*key), std::move(*value));
            }
        }
        default:
            error = QStringLiteral("line %1: anchors, aliases and tags are not taken here").arg(n.line);
            yaml_event_delete(&e);
            return std::nullopt;
        }
    }

    // The one document's top node; an empty file is an empty mapping.
    std::optional<Node> document(const QByteArray &text)
    {
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.constData()),
                                     size_t(text.size()));
        std::optional<Node> top;
        yaml_event_t e;
        bool done = false;
        // error is tested before next(), so a failure inside node() ends the loop without another
        // event being fetched that nobody would free.
        while (!done && error.isEmpty() && next(e)) {
            switch (e.type) {
            case YAML_STREAM_END_EVENT:
                done = true;
                yaml_event_delete(&e);
                break;
            case YAML_STREAM_START_EVENT:
            case YAML_DOCUMENT_START_EVENT:
            case YAML_DOCUMENT_END_EVENT:
                yaml_event_delete(&e);
                break;
            default:
                // A second document's top node arrives here with top already set. The first is not
                // replaced by it.
                if (top) {
                    error = QStringLiteral("line %1: one document only").arg(e.start_mark.line + 1);
                    yaml_event_delete(&e);
                    break;
                }
                top = node(e);
                if (!top && error.isEmpty())
                    error = QStringLiteral("not YAML");
            }
        }
        // Deleted on success and failure alike. error holds its own copy of the message, so it
        // outlives the parser.
        yaml_parser_delete(&parser);
        if (!error.isEmpty())
            return std::nullopt;
        // A file of comments only leaves top unset, and one holding just ~ gives a null scalar.
        // Both become a mapping without entries. The initializer follows Node's field order: kind,
        // text, plainNull, line, entries.
        if (!top || (top->kind == Node::Scalar && top->plainNull))
            return Node{Node::Mapping, {}, false, 1, {}};
        return top;
    }
};

// A bcrypt hash crypt(3) takes as it is; $2a$ too, as htpasswd once wrote it.
bool isBcrypt(const std::string &hash)
{
    // rfind(prefix, 0) == 0 means "starts with". The length is fixed for bcrypt: 7 characters such
    // as "$2y$10$", 22 of salt and 31 of hash make 60.
    return (hash.rfind("$2y$", 0) == 0 || hash.rfind("$2b$", 0) == 0 || hash.rfind("$2a$", 0) == 0) &&
           hash.size() == 60 && crypt_checksalt(hash.c_str()) == CRYPT_SALT_OK;
}

} // namespace

// The parser's checks record why and stop the reading where they fail.
static bool readInto(const QString &path, WebConfig &cfg, QString *error, QStringList *warnings)
{
    // Always false, so that a refusal can be written as one return statement.
    const auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    };
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return fail(f.errorString());
    const QByteArray text = f.readAll();
    // readAll() returns whatever it got before an error, so a short read shows only here.
    if (f.error() != QFileDevice::NoError)
        return fail(f.errorString());
    // Said before parsing, so the warning reaches the caller even when the file is then refused.
    if (QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther) && warnings)
        *warnings << QStringLiteral("%1 holds password hashes or key paths and others may read it: chmod 600 %1")
                         .arg(path);

    Parser p;
    const std::optional<Node> top = p.document(text);
    if (!top)
        return fail(p.error);
    const auto mapping = [&](const Node &n, const char *what) {
        if (n.kind == Node::Mapping || (n.kind == Node::Scalar && n.plainNull))
            return true;
        fail(QStringLiteral("line %1: %2 takes settings beneath it, one a line").arg(n.line).arg(QLatin1String(what)));
        return false;
    };
    const auto scalar = [&](const Node &n, const std::string &what) {
        if (n.kind == Node::Scalar && !n.plainNull && !n.text.empty())
            return true;
        fail(QStringLiteral("line %1: %2 takes a value").arg(n.line).arg(QString::fromStdString(what)));
        return false;
    };
    if (!mapping(*top, "the file"))
        return false;

    // For /etc/tq84/web.yml, "../tls/a.crt" becomes /etc/tls/a.crt, while an absolute name stays
    // where it points. The process's working directory plays no part for such names.
    const QDir folder = QFileInfo(path).absoluteDir();
    const auto fileAt = [&](const std::string &name) {
        return QDir::cleanPath(folder.absoluteFilePath(QString::fromStdString(name)));
    };
    WebConfig out;
    QString clientAuth;
    int clientAuthLine = 0;
    for (const auto &[key, value] : top->entries) {
        if (key.text == "tls_server_config") {
            if (!mapping(value, "tls_server_config"))
                return false;
            static const std::set<std::string> taken{"cert_file", "key_file", "client_ca_file", "client_auth_type",
                                                     "min_version"};
            for (const auto &[k, v] : value.entries) {
                if (!taken.count(k.text))
                    return fail(QStringLiteral("line %1: tls_server_config's %2 is not one this collector takes "
                                               "(cert_file, key_file, client_ca_file, client_auth_type, min_version)")
                                    .arg(k.line)
                                    .arg(QString::fromStdString(k.text)));
                if (!scalar(v, k.text))
                    return false;
                if (k.text == "cert_file")
                    out.certFile = fileAt(v.text);
                else if (k.text == "key_file")
                    out.keyFile = fileAt(v.text);
                else if (k.text == "client_ca_file")
                    out.clientCaFile = fileAt(v.text);
                else if (k.text == "client_auth_type") {
                    // Judged only after the loop, since client_ca_file may come later in the file.
                    // The line is kept for the messages given then.
                    clientAuth = QString::fromStdString(v.text);
                    clientAuthLine = v.line;
                } else if (k.text == "min_version") {
                    if (v.text != "TLS12" && v.text != "TLS13")
                        return fail(QStringLiteral("line %1: min_version takes TLS12 or TLS13 (older ones are not "
                                                   "safe), not %2")
                                        .arg(v.line)
                                        .arg(QString::fromStdString(v.text)));
                    out.tls13Only = v.text == "TLS13";
                }
            }
            // Passes only when both are set: one alone fails the first test, neither fails the
            // second. The line is that of tls_server_config, as a missing setting has none.
            if (out.certFile.isEmpty() != out.keyFile.isEmpty() || out.certFile.isEmpty())
                return fail(QStringLiteral("line %1: tls_server_config needs cert_file and key_file").arg(key.line));
        } else if (key.text == "basic_auth_users") {
            if (!mapping(value, "basic_auth_users"))
                return false;
            for (const auto &[user, hash] : value.entries) {
                if (!scalar(user, "a user") || !scalar(hash, user.text))
                    return false;
                // Basic auth sends "user:password" split at the first colon, so a name holding one
                // could never match.
                if (user.text.find(':') != std::string::npos)
                    return fail(QStringLiteral("line %1: a user name cannot hold a colon").arg(user.line));
                if (!isBcrypt(hash.text))
                    return fail(QStringLiteral("line %1: %2's password is not a bcrypt hash ($2y$..., as htpasswd "
                                               "-nB makes)")
                                    .arg(hash.line)
                                    .arg(QString::fromStdString(user.text)));
                // emplace leaves an existing entry alone and reports false, so a repeated name is
                // noticed instead of silently choosing one of two passwords.
                if (!out.users.emplace(user.text, hash.text).second)
                    return fail(QStringLiteral("line %1: %2 is there twice")
                                    .arg(user.line)
                                    .arg(QString::fromStdString(user.text)));
            }
        } else {
            return fail(QStringLiteral("line %1: %2 is not a setting this collector takes (tls_server_config, "
                                       "basic_auth_users)")
                            .arg(key.line)
                            .arg(QString::fromStdString(key.text)));
        }
    }
    // VerifyClientCertIfGiven passes through with requireClientCert still false but the CA kept:
    // clients may come without a certificate. An empty clientAuth means the setting was absent, as
    // scalar() refuses empty values.
    if (!clientAuth.isEmpty() && clientAuth != QLatin1String("NoClientCert")) {
        if (clientAuth == QLatin1String("RequireAndVerifyClientCert"))
            out.requireClientCert = true;
        else if (clientAuth != QLatin1String("VerifyClientCertIfGiven"))
            return fail(QStringLiteral("line %1: client_auth_type takes NoClientCert, VerifyClientCertIfGiven or "
                                       "RequireAndVerifyClientCert (a certificate not checked proves nothing), not %2")
                            .arg(clientAuthLine)
                            .arg(clientAuth));
        if (out.clientCaFile.isEmpty())
            return fail(QStringLiteral("line %1: client_auth_type %2 needs client_ca_file")
                            .arg(clientAuthLine)
                            .arg(clientAuth));
    } else if (!out.clientCaFile.isEmpty()) {
        // A CA without checking against it: the form's own default, kept.
        out.clientCaFile.clear();
    }
    // Comes after the CA may have been cleared, so a CA file that is not used need not be
    // readable. Only access is tested here, not what the files contain.
    for (const QString &file : {out.certFile, out.keyFile, out.clientCaFile})
        if (!file.isEmpty() && !QFileInfo(file).isReadable())
            return fail(QStringLiteral("%1 cannot be read").arg(file));
    if (!out.keyFile.isEmpty() && QFile::permissions(out.keyFile) & QFileDevice::ReadOther && warnings)
        *warnings << QStringLiteral("%1 holds the TLS key and others may read it: chmod 600 %1").arg(out.keyFile);
    cfg = std::move(out);
    return true;
}

// warnings may be null, and may have gained entries even when the result is a failure.
platform::Expected<WebConfig> ReadWebConfig(const QString &path, QStringList *warnings)
{
    WebConfig cfg;
    QString why;
    if (!readInto(path, cfg, &why, warnings))
        return platform::Fail(why);
    return cfg;
}

bool CheckPassword(const WebConfig &cfg, const std::string &user, const std::string &password)
{
    // A hash no password is known for, of the cost htpasswd -B gives.
    static const std::string nobody = [] {
        // Made once, at the first call; initialization of a local static is thread-safe. With no
        // random bytes passed, libxcrypt draws the salt from the system. Cost 10 means 2^10 = 1024
        // rounds. The string stays empty if either step fails.
        auto data = std::make_unique<crypt_data>();
        const char *salt = crypt_gensalt_rn("$2y$", 10, nullptr, 0, data->setting, sizeof data->setting);
        const char *h = salt ? crypt_rn("\x01", salt, data.get(), sizeof(crypt_data)) : nullptr;
        return std::string(h && h[0] == '$' ? h : "");
    }();
    const auto it = cfg.users.find(user);
    const std::string &hash = it != cfg.users.end() ? it->second : nobody;
    if (hash.empty())
        return false;
    auto data = std::make_unique<crypt_data>(); // 32 KiB: not on a server thread's stack
    const char *out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    // Equal lengths are what keep out[i] within bounds in the loop below.
    if (!out || std::strlen(out) != hash.size())
        return false;
    // Collects the differences of all bytes without leaving early, so the time does not show how
    // many leading characters agreed.
    unsigned char differ = 0;
    for (size_t i = 0; i < hash.size(); ++i)
        differ |= static_cast<unsigned char>(out[i] ^ hash[i]);
    return differ == 0 && it != cfg.users.end();
}

QString ClearPasswordsWarning(const WebConfig &web, const std::string &listen)
{
    if (web.tls() || web.users.empty() || listen.rfind("127.", 0) == 0)
        return {};
    return QStringLiteral("basic auth without tls_server_config on %1: the passwords cross the network in the clear")
        .arg(QString::fromStdString(listen));
}

} // namespace exporter
