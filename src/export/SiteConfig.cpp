/*
 * Reads the collector's TOML settings into a SiteConfig, or fails with the faults found, each with
 * its line and column. ReadSiteConfig parses the text and hands each table to a reader function;
 * they all report into one Reader and mostly carry on after a fault, leaving the field as it was.
 * That works because no SiteConfig is returned once the Reader holds an error. [prometheus] and
 * [mqtt] are read before the lines, whose listeners are checked against the metrics address.
 * DescribeSite turns an accepted SiteConfig back into text for people.
 */
#include "export/SiteConfig.h"

#include "export/Http.h"
#include "codec/Numbers.h"
#include "export/Names.h"
#include "module/LineOptions.h"
#include "platform/Files.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <toml++/toml.h>

#include <cmath>
#include <set>

namespace exporter {

// Keeps the order of stations, which is the file's, since readLine appends them as it meets them.
QList<int> LineConfig::stationNumbers() const
{
    QList<int> out;
    for (const StationConfig &s : stations)
        out << s.station;
    return out;
}

// Compares field by field, so a setting added to LineConfig has to be added here too, or a change
// of it alone passes for no change. The direction settings are compared by the words
// DirectionWords gives for them. Stations and listeners are lists: the same entries in another
// order count as different.
bool LineConfig::sameSettings(const LineConfig &o) const
{
    const modbus::Line &a = line, &b = o.line;
    return name == o.name && intervalMs == o.intervalMs && a.port == b.port && a.baud == b.baud &&
           a.parity == b.parity && a.stopBits == b.stopBits && a.timeoutMs == b.timeoutMs &&
           a.retries == b.retries && tq84::DirectionWords(a) == tq84::DirectionWords(b) && stations == o.stations &&
           listen == o.listen && tcpWrites == o.tcpWrites && maxClients == o.maxClients;
}

namespace {

// What a topic level, a unique_id and a label all take, of a length a
// topic shows whole.
bool topicName(const QString &s)
{
    // An empty name fails in ValidName, whose pattern wants at least one character.
    return s.size() <= 64 && ValidName(s);
}

// A name shown to people (a Home Assistant device, a label value): anything
// printable, of a length a screen shows.
bool displayName(const QString &s)
{
    // size() counts UTF-16 units, so an emoji takes two of the 64.
    if (s.trimmed().isEmpty() || s.size() > 64)
        return false;
    // Control characters are newlines, tabs and the like; format characters are the zero-width and
    // writing-direction marks, which show nothing and would let two different names look the same.
    for (QChar c : s)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return false;
    return true;
}

QString qs(std::string_view v)
{
    // A string_view need not end in a null byte, so the length has to go along with the pointer.
    return QString::fromUtf8(v.data(), qsizetype(v.size()));
}

// Every error of one file, each at its place.
class Reader
{
public:
    explicit Reader(const QString &path) : m_path(path), m_dir(QFileInfo(path).absolutePath()) {}

    QStringList errors;

    void error(const toml::source_region &at, const QString &why)
    {
        // Only the start of the region is printed, as in "site.toml:12:3: ...", the form editors
        // and terminals can jump to.
        errors << QStringLiteral("%1:%2:%3: %4").arg(m_path).arg(at.begin.line).arg(at.begin.column).arg(why);
    }

    // The keys of t that are not in known, each an error.
    void onlyKeys(const toml::table &t, std::initializer_list<const char *> known, const QString &where)
    {
        // The readers look up only the keys they know, so without this pass a misspelt "intervall"
        // would be ignored and the default used without a word. A key added to a reader has to be
        // added to its list of known ones as well.
        for (auto &&[k, v] : t) {
            bool ok = false;
            for (const char *n : known)
                ok = ok || k.str() == n;
            if (!ok)
                error(k.source(), QStringLiteral("%1 has no key %2").arg(where, qs(k.str())));
        }
    }

    const toml::table *table(const toml::table &t, const char *key, const QString &where)
    {
        // Null means either absent, which is no error here, or of the wrong type, which has been
        // reported. A caller that has to tell the two apart asks t.get(key) itself.
        const toml::node *n = t.get(key);
        if (!n)
            return nullptr;
        if (!n->is_table()) {
            error(n->source(), QStringLiteral("%1 is a table ([%1])").arg(where));
            return nullptr;
        }
        return n->as_table();
    }

    std::optional<QString> string(const toml::table &t, const char *key, const QString &where)
    {
        // Absent and wrong type both give nullopt, but only the wrong type is reported. That is
        // why callers that need the key follow up with !t.get(key): name = 5 then gets one error,
        // not a second one saying that the name is missing.
        const toml::node *n = t.get(key);
        if (!n)
            return std::nullopt;
        if (!n->is_string()) {
            error(n->source(), QStringLiteral("%1.%2 is a string (in quotes)").arg(where, QLatin1String(key)));
            return std::nullopt;
        }
        return qs(n->as_string()->get());
    }

    // A whole number in min ... max.
    std::optional<qint64> integer(const toml::table &t, const char *key, const QString &where, qint64 min, qint64 max)
    {
        const toml::node *n = t.get(key);
        if (!n)
            return std::nullopt;
        // The type is tested first because as_integer() is null for any other node. A float is
        // refused even when it is whole: 5.0 is not 5 here.
        if (!n->is_integer() || n->as_integer()->get() < min || n->as_integer()->get() > max) {
            error(n->source(), QStringLiteral("%1.%2 is a whole number, %3 ... %4").arg(where, QLatin1String(key)).arg(min).arg(max));
            return std::nullopt;
        }
        return n->as_integer()->get();
    }

    // A path as given, relative to the file's folder.
    std::optional<QString> path(const toml::table &t, const char *key, const QString &where)
    {
        const std::optional<QString> p = string(t, key, where);
        if (!p)
            return std::nullopt;
        // An absolute path stays as it is; "ca.pem" named in /etc/tq84/site.toml becomes
        // /etc/tq84/ca.pem, whatever folder the process was started in.
        return QDir(m_dir).absoluteFilePath(*p);
    }

    const QString m_path, m_dir;
};

// The same port under two names (COM1 and /dev/ttyS0, a link to it) is one port.
QString portIdentity(const modbus::Line &line)
{
    const modbus::PortTarget t = line.where();
    // Host names do not distinguish case, so "PLC" and "plc" with the same port are one target.
    if (t.kind == modbus::PortTarget::Tcp)
        return QStringLiteral("tcp://%1:%2").arg(t.host.toLower()).arg(t.tcpPort);
    // canonicalFilePath() follows links, so a /dev/serial/by-id entry and the /dev/ttyUSB0 behind
    // it come out the same. It is empty for a device that does not exist, such as an adapter not
    // plugged in; then the cleaned path as written has to do.
    const QString canonical = QFileInfo(t.device).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(t.device) : canonical;
}

// Two listening addresses one machine cannot both bind: one port, and one
// host, or a wildcard that takes the other's (0.0.0.0 every IPv4 address,
// [::] every address of both kinds).
bool oneSocket(const QString &a, const QString &b)
{
    // The last colon is the one before the port: an IPv6 host has colons of its own, and
    // "[::1]:1502" has to split into "[::1]" and 1502.
    const qsizetype ca = a.lastIndexOf(u':'), cb = b.lastIndexOf(u':');
    if (a.mid(ca + 1).toInt() != b.mid(cb + 1).toInt())
        return false;
    const QString ha = a.left(ca), hb = b.left(cb);
    // The bracket is enough to tell the two kinds apart, since an IPv6 host is written in
    // brackets.
    const auto v4 = [](const QString &h) { return !h.startsWith(u'['); };
    const auto covers = [&](const QString &wide, const QString &other) {
        return wide == QLatin1String("[::]") || (wide == QLatin1String("0.0.0.0") && v4(other));
    };
    return ha == hb || covers(ha, hb) || covers(hb, ha);
}

// Fills s with what is right in the table and reports the rest. It does not look at other
// stations: whether a number or a name is taken is for readLine to decide, which sees them all.
void readStation(Reader &r, const toml::table &t, const QString &where, StationConfig &s)
{
    r.onlyKeys(t, {"station", "name", "channels", "skip"}, where);
    // Modbus gives single devices the addresses 1 ... 247; 0 is the broadcast, which no station
    // answers, so it cannot be polled.
    if (const std::optional<qint64> n = r.integer(t, "station", where, 1, 247))
        s.station = int(*n);
    else if (!t.get("station"))
        r.error(t.source(), QStringLiteral("%1 needs station = 1 ... 247").arg(where));
    if (const std::optional<QString> name = r.string(t, "name", where)) {
        if (displayName(*name))
            s.name = *name;
        else
            r.error(t.get("name")->source(),
                    QStringLiteral("%1.name is 1 ... 64 printable characters").arg(where));
    }
    if (const toml::node *n = t.get("channels")) {
        if (!n->is_table()) {
            r.error(n->source(), QStringLiteral("%1.channels is a table: { 1 = \"supply\", 2 = \"return\" }").arg(where));
        } else {
            // The names given so far, to catch one name on two channels of this station. Another
            // station may use the same names again.
            std::set<QString> seen;
            for (auto &&[k, v] : *n->as_table()) {
                bool number = false;
                // TOML keys are text even when written bare, so 1 = "supply" arrives as "1" and
                // has to be converted. toInt() gives 0 for "supply", which is why number is tested
                // as well.
                const int ch = qs(k.str()).toInt(&number);
                if (!number || ch < 1 || ch > 8) {
                    r.error(k.source(), QStringLiteral("%1.channels: %2 is no channel; they are 1 ... 8")
                                            .arg(where, qs(k.str())));
                    continue;
                }
                if (!v.is_string() || !displayName(qs(v.as_string()->get()))) {
                    r.error(v.source(), QStringLiteral("%1.channels.%2 is a name of 1 ... 64 printable characters")
                                            .arg(where).arg(ch));
                    continue;
                }
                const QString name = qs(v.as_string()->get());
                // A repeated name is reported but still stored, so that the channel counts as
                // named when skip is read below.
                if (!seen.insert(name).second)
                    r.error(v.source(), QStringLiteral("%1.channels: \"%2\" names two channels").arg(where, name));
                s.channels.insert(ch, name);
            }
        }
    }
    if (const toml::node *n = t.get("skip")) {
        if (!n->is_array()) {
            r.error(n->source(), QStringLiteral("%1.skip is a list of channels: [7, 8]").arg(where));
        } else {
            for (const toml::node &v : *n->as_array()) {
                if (!v.is_integer() || v.as_integer()->get() < 1 || v.as_integer()->get() > 8) {
                    r.error(v.source(), QStringLiteral("%1.skip: channels are 1 ... 8").arg(where));
                    continue;
                }
                const int ch = int(v.as_integer()->get());
                // Needs s.channels filled already, so channels has to be read before skip whatever
                // their order in the file.
                if (s.channels.contains(ch))
                    r.error(v.source(), QStringLiteral("%1: channel %2 is both named and skipped").arg(where).arg(ch));
                else if (s.skip.contains(ch))
                    r.error(v.source(), QStringLiteral("%1.skip: channel %2 twice").arg(where).arg(ch));
                else
                    s.skip << ch;
            }
            // Numbers outside 1 ... 8 and repeated ones never got into the list, so a size of 8
            // can only mean all eight channels.
            if (s.skip.size() == 8)
                r.error(n->source(), QStringLiteral("%1 skips every channel: leave the station out").arg(where));
        }
    }
}

// The line's settings read by the rules of the options that say the same.
void readLineSettings(Reader &r, const toml::table &t, const QString &where, LineConfig &l)
{
    // The settings are written out as a command line and given to ReadLineOptions, so that ranges
    // and combinations are judged in one place. A new setting needs its option here, its key in
    // one of the loops below and its name in readLine's known keys. This function stops at the
    // first wrong key, since a partial argument list is not worth judging; readLine goes on with
    // the rest of the line.
    QCommandLineParser p;
    for (const char *o : {"port", "baud", "parity", "stop", "timeout", "rs485", "rts"})
        p.addOption(QCommandLineOption(QLatin1String(o), QString(), QStringLiteral("v")));
    // The first argument stands for the program's name, which QCommandLineParser::parse() passes
    // over. Without it "--port" would be lost in its place.
    QStringList args{QStringLiteral("tq84ctl")};
    // Where each option came from in the file, so that a reason given in terms of options can be
    // placed at its key.
    QMap<QString, const toml::node *> given;
    const std::optional<QString> port = r.string(t, "port", where);
    if (!port) {
        if (!t.get("port"))
            r.error(t.source(), QStringLiteral("%1 needs a port (\"/dev/ttyUSB0\", \"COM4\", \"tcp://HOST:502\")").arg(where));
        return;
    }
    // Tried before anything else so that a bad port is reported at its own key and under its own
    // name.
    if (const QString why = modbus::ResolvePort(*port).error; !why.isEmpty()) {
        r.error(t.get("port")->source(), QStringLiteral("%1.port: %2").arg(where, why));
        return;
    }
    args << QStringLiteral("--port") << *port;
    given.insert(QStringLiteral("port"), t.get("port"));
    for (const char *key : {"baud", "stop", "timeout"})
        if (const toml::node *n = t.get(key)) {
            // Only the type is checked here; whether the number is one the line can use is left to
            // ReadLineOptions.
            if (!n->is_integer()) {
                r.error(n->source(), QStringLiteral("%1.%2 is a whole number").arg(where, QLatin1String(key)));
                return;
            }
            args << QStringLiteral("--%1").arg(QLatin1String(key)) << QString::number(n->as_integer()->get());
            given.insert(QLatin1String(key), n);
        }
    // rs485 alone may also be a boolean: true stands for the words in Rs485Default, and false adds
    // no option at all, the same as leaving the key out. A boolean for parity or rts falls through
    // to the error.
    for (const char *key : {"parity", "rs485", "rts"})
        if (const toml::node *n = t.get(key)) {
            QString value;
            if (n->is_string())
                value = qs(n->as_string()->get());
            else if (std::string_view(key) == "rs485" && n->is_boolean() && n->as_boolean()->get())
                value = QLatin1String(tq84::Rs485Default);
            else if (std::string_view(key) == "rs485" && n->is_boolean())
                continue; // rs485 = false: the adapter's own
            else {
                r.error(n->source(), QStringLiteral("%1.%2 is a string (in quotes)").arg(where, QLatin1String(key)));
                return;
            }
            args << QStringLiteral("--%1").arg(QLatin1String(key)) << value;
            given.insert(QLatin1String(key), n);
        }
    if (!p.parse(args)) {
        r.error(t.source(), p.errorText());
        return;
    }
    if (const platform::Expected<> ok = tq84::ReadLineOptions(p, l.line); !ok) {
        // The option the reason names first is where it is.
        static const QRegularExpression option(QStringLiteral("--([a-z0-9]+)"));
        // When the reason names no option, captured(1) is empty, the lookup finds nothing and the
        // error is placed at the line's table instead.
        const QString named = option.match(ok.error()).captured(1);
        const toml::node *at = given.value(named, nullptr);
        // Said in the file's words: the options' rules, its keys.
        QString why = ok.error();
        // With where at "line[2]", "--baud" in the reason becomes "line[2].baud".
        why.replace(option, where + QStringLiteral(".\\1"));
        r.error(at ? at->source() : t.source(), why);
    }
    // Set after ReadLineOptions, which is given l.line to fill, so the value here is the one that
    // stays. An absent key gives 0 and not whatever default the line came with.
    if (const std::optional<qint64> retries = r.integer(t, "retries", where, 0, 100))
        l.line.retries = int(*retries);
    else
        l.line.retries = 0; // as the collector asks: a lost reply is a poll that failed, not hidden
}

// The line's Modbus TCP listeners: one "HOST:PORT" or a list of them.
void readShare(Reader &r, const toml::table &t, const QString &where, LineConfig &l)
{
    // The host is a dotted IPv4 number or an IPv6 one in brackets; a name such as "localhost:1502"
    // does not match. Five digits reach 99999, so the port's upper limit is tested separately
    // below.
    static const QRegularExpression form(QStringLiteral("^(\\d{1,3}(\\.\\d{1,3}){3}|\\[[0-9A-Fa-f:.]+\\]):\\d{1,5}$"));
    if (const toml::node *n = t.get("listen")) {
        // One string and a list of strings are brought to the same form, so the check below is
        // written once. The pointers are to nodes of the parsed document, which outlives this
        // call.
        std::vector<const toml::node *> items;
        if (n->is_string())
            items.push_back(n);
        else if (const toml::array *a = n->as_array())
            for (const toml::node &v : *a)
                items.push_back(&v);
        else
            r.error(n->source(), QStringLiteral("%1.listen is \"HOST:PORT\" or a list of them").arg(where));
        for (const toml::node *v : items) {
            // An item that is no string becomes an empty text, which cannot match the pattern, and
            // so gets the same error as a malformed address.
            const QString text = v->is_string() ? qs(v->as_string()->get()) : QString();
            if (!form.match(text).hasMatch() || text.section(u':', -1).toInt() > 65535)
                r.error(v->source(), QStringLiteral("%1.listen takes HOST:PORT with the host by its number "
                                                    "(127.0.0.1:1502, 0.0.0.0:502, [::1]:1502)")
                                         .arg(where));
            else
                l.listen << text;
        }
    }
    // Only true needs a listen beside it; allow_writes = false is accepted without one and changes
    // nothing. The test is for the key, so a malformed listen does not bring a second error here.
    if (const toml::node *n = t.get("allow_writes")) {
        if (!n->is_boolean())
            r.error(n->source(), QStringLiteral("%1.allow_writes is true or false").arg(where));
        else if (n->as_boolean()->get() && !t.get("listen"))
            r.error(n->source(), QStringLiteral("%1.allow_writes is for a listen: the local socket takes writes always")
                                     .arg(where));
        else
            l.tcpWrites = n->as_boolean()->get();
    }
    if (const std::optional<qint64> n = r.integer(t, "max_clients", where, 1, 1000))
        l.maxClients = int(*n);
}

// stationNames is shared by all lines of the site, since a station's name has to be unique among
// all of them, while its number has to be unique only on its own line.
void readLine(Reader &r, const toml::table &t, const QString &where, LineConfig &l, std::set<QString> &stationNames)
{
    r.onlyKeys(t, {"name", "port", "baud", "parity", "stop", "timeout", "retries", "rs485", "rts", "interval", "listen",
                   "allow_writes", "max_clients", "station"},
               where);
    if (const std::optional<QString> name = r.string(t, "name", where)) {
        if (topicName(*name))
            l.name = *name;
        else
            r.error(t.get("name")->source(),
                    QStringLiteral("%1.name \"%2\" goes into topics and IDs: letters, digits and '-', up to 64")
                        .arg(where, *name));
    } else if (!t.get("name")) {
        r.error(t.source(), QStringLiteral("%1 needs a name (\"east\")").arg(where));
    }
    readLineSettings(r, t, where, l);
    // value<double>() also takes a whole number, so interval = 5 and interval = 5.0 are the same.
    if (const toml::node *n = t.get("interval")) {
        const std::optional<double> s = n->value<double>();
        // TOML has nan and inf as floats. A nan would pass both comparisons, as each is false for
        // it, hence the test for finite.
        if (!s || !std::isfinite(*s) || *s < 0.1 || *s > 86400)
            r.error(n->source(), QStringLiteral("%1.interval is seconds, 0.1 ... 86400").arg(where));
        else
            l.intervalMs = qint64(std::llround(*s * 1000));
    }
    readShare(r, t, where, l);
    const toml::node *stations = t.get("station");
    const toml::array *list = stations ? stations->as_array() : nullptr;
    // Past this check every element is known to be a table, which the as_table() in the loop below
    // relies on.
    if (stations && (!list || !list->is_array_of_tables())) {
        r.error(stations->source(), QStringLiteral("%1: a station is a table of its own: [[line.station]]").arg(where));
        return;
    }
    if (!list || list->empty()) {
        r.error(t.source(), QStringLiteral("%1 has no [[line.station]]").arg(where));
        return;
    }
    std::set<int> seen;
    for (size_t i = 0; i < list->size(); ++i) {
        const toml::table &st = *list->get(i)->as_table();
        // Counted from 1, as a person counts the tables in the file: the first is
        // line[1].station[1].
        const QString at = QStringLiteral("%1.station[%2]").arg(where).arg(i + 1);
        StationConfig s;
        readStation(r, st, at, s);
        // Needs l.name, which is read at the top of this function: station 3 on line east becomes
        // "east 3". A default can clash with a name given elsewhere, so it goes through the same
        // check as the others.
        if (s.name.isEmpty())
            s.name = DefaultNames(l.name, s.station).name;
        // A station whose number was missing or wrong still has 0 here and is left out of the
        // check for repeated numbers; its fault has been reported already. A repeated number is
        // reported alone, without a look at the name.
        if (s.station && !seen.insert(s.station).second)
            r.error(st.get("station")->source(),
                    QStringLiteral("%1: station %2 twice on line %3").arg(at).arg(s.station).arg(l.name));
        // A device in Home Assistant is found by its name.
        else if (!stationNames.insert(s.name).second)
            r.error(st.get("name") ? st.get("name")->source() : st.source(),
                    QStringLiteral("%1: a second station named \"%2\"").arg(at, s.name));
        l.stations << s;
    }
}

// The url has to come first: ParseMqttUrl settles cfg.tls, and the ca key is judged by it. The
// other keys change only what they name, so an absent prefix or discovery_prefix keeps
// MqttConfig's default.
void readMqtt(Reader &r, const toml::table &t, SiteConfig &site)
{
    const QString where = QStringLiteral("mqtt");
    r.onlyKeys(t, {"url", "credentials", "username", "password", "ca", "prefix", "discovery_prefix", "client_id"}, where);
    MqttConfig cfg;
    const std::optional<QString> url = r.string(t, "url", where);
    if (!url) {
        if (!t.get("url"))
            r.error(t.source(), QStringLiteral("[mqtt] needs url = \"mqtt://HOST[:PORT]\""));
    } else if (!QUrl(*url).userInfo().isEmpty()) {
        // The file is the collector's user's to read, and so everyone's.
        r.error(t.get("url")->source(), QStringLiteral("mqtt.url: no user or password in the address: credentials = "
                                                       "FILE, a file of its own with the lines username=NAME and "
                                                       "password=SECRET"));
    } else if (const platform::Expected<> parsed = ParseMqttUrl(*url, cfg); !parsed) {
        r.error(t.get("url")->source(), QStringLiteral("mqtt.url: %1").arg(parsed.error()));
    }
    if (const std::optional<QString> prefix = r.string(t, "prefix", where)) {
        if (ValidTopicPrefix(*prefix))
            cfg.prefix = *prefix;
        else
            r.error(t.get("prefix")->source(), QStringLiteral("mqtt.prefix takes topic levels such as tq84 or "
                                                              "plant/hall2 (no +, # or slash at either end)"));
    }
    if (const std::optional<QString> d = r.string(t, "discovery_prefix", where)) {
        // An empty prefix is what switches discovery off in MqttConfig. The word none is taken for
        // that, so it cannot be used as a prefix itself.
        if (*d == QLatin1String("none"))
            cfg.discoveryPrefix.clear();
        else if (ValidTopicPrefix(*d))
            cfg.discoveryPrefix = *d;
        else
            r.error(t.get("discovery_prefix")->source(), QStringLiteral("mqtt.discovery_prefix takes a topic prefix or none"));
    }
    if (const std::optional<QString> id = r.string(t, "client_id", where)) {
        if (ValidClientId(*id))
            cfg.clientId = *id;
        else
            r.error(t.get("client_id")->source(), QStringLiteral("mqtt.client_id takes a name without /, + or #"));
    }
    if (const std::optional<QString> ca = r.path(t, "ca", where)) {
        if (!cfg.tls)
            r.error(t.get("ca")->source(), QStringLiteral("mqtt.ca is for a TLS broker: mqtts://HOST[:PORT]"));
        cfg.caFile = *ca;
    }
    const std::optional<QString> user = r.string(t, "username", where), password = r.string(t, "password", where);
    // The login comes from one place only: a credentials file, or username and password in this
    // one. The branches run in order, so the permissions are looked at only after the file has
    // been read without error.
    if (const std::optional<QString> cred = r.path(t, "credentials", where)) {
        if (user || password)
            r.error(t.get("credentials")->source(), QStringLiteral("mqtt: credentials or username and password, not both"));
        else if (const platform::Expected<> read = ReadMqttCredentials(*cred, cfg); !read)
            r.error(t.get("credentials")->source(), QStringLiteral("mqtt.credentials %1").arg(read.error()));
        else if (QFile::permissions(*cred) & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
            site.warnings << QStringLiteral("%1 holds a password and others may read it: chmod 600 %1").arg(*cred);
        site.credentialsPath = *cred;
    } else if (password && !user) {
        r.error(t.get("password")->source(), QStringLiteral("mqtt.password without mqtt.username"));
    } else if (user) {
        // A user without a password is accepted and leaves the password empty; a password without
        // a user was refused above.
        cfg.username = *user;
        cfg.password = password.value_or(QString());
        // Here the password sits in the settings file itself, so that file's permissions count.
        // site.path has to be set before this function is called. Open permissions are a warning
        // and do not stop the collector.
        if (password && QFile::permissions(site.path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
            site.warnings << QStringLiteral("%1 holds a password and others may read it: chmod 600 %1, or "
                                            "put it in a credentials file")
                                 .arg(site.path);
    }
    site.mqtt = cfg;
}

// listen is read ahead of web_config because the warning about passwords sent in clear depends on
// the address as well as on the web settings.
void readPrometheus(Reader &r, const toml::table &t, SiteConfig &site)
{
    const QString where = QStringLiteral("prometheus");
    r.onlyKeys(t, {"listen", "web_config"}, where);
    if (const std::optional<QString> listen = r.string(t, "listen", where)) {
        platform::Expected<std::string> address = ListenAddress(*listen);
        if (address)
            site.listen = std::move(address).value();
        else
            r.error(t.get("listen")->source(), QStringLiteral("prometheus.listen: %1").arg(address.error()));
    } else if (!t.get("listen")) {
        r.error(t.source(), QStringLiteral("[prometheus] needs listen = \"[ADDRESS:]PORT\""));
    }
    if (const std::optional<QString> web = r.path(t, "web_config", where)) {
        site.webConfigPath = *web;
        // ReadWebConfig is handed the site's list of warnings, so what it has to say short of an
        // error ends up beside the others.
        platform::Expected<WebConfig> read = ReadWebConfig(*web, &site.warnings);
        if (read) {
            site.web = std::move(read).value();
            // Without a valid address there is nothing to judge the passwords against, and the
            // missing listen is an error of its own.
            if (site.listen)
                if (const QString clear = ClearPasswordsWarning(site.web, *site.listen); !clear.isEmpty())
                    site.warnings << clear;
        } else
            r.error(t.get("web_config")->source(), QStringLiteral("prometheus.web_config %1").arg(read.error()));
    }
}

} // namespace

// The result is either a whole SiteConfig or one text with an error on each line. Warnings are
// different: they travel inside the SiteConfig and are lost when the read fails.
platform::Expected<SiteConfig> ReadSiteConfig(const QString &path)
{
    const platform::Expected<QByteArray> text = platform::ReadFileBounded(path, SiteConfigMaxBytes);
    if (!text)
        return platform::Fail(text.error());
    SiteConfig site;
    site.path = path;
    Reader r(path);
    toml::table doc;
    // A syntax error leaves no document to look at, so it is the only error reported and the read
    // ends here. All later checks work on a parsed table and gather their errors.
    try {
        doc = toml::parse(std::string_view(text->constData(), size_t(text->size())), path.toStdString());
    } catch (const toml::parse_error &e) {
        r.error(e.source(), qs(e.description()));
        return platform::Fail(r.errors.join(u'\n'));
    }
    // The place for errors about something absent from the whole file, which has no node to point
    // at. The path can stay null because Reader::error prints its own.
    const toml::source_region top{{1, 1}, {1, 1}, nullptr};
    r.onlyKeys(doc, {"site", "prometheus", "mqtt", "line"}, QStringLiteral("the file"));
    if (const toml::table *t = r.table(doc, "site", QStringLiteral("site"))) {
        r.onlyKeys(*t, {"name"}, QStringLiteral("site"));
        if (const std::optional<QString> name = r.string(*t, "name", QStringLiteral("site"))) {
            if (topicName(*name))
                site.site = *name;
            else
                r.error(t->get("name")->source(),
                        QStringLiteral("site.name \"%1\" goes into topics and IDs: letters, digits and '-', up to 64")
                            .arg(*name));
        } else if (!t->get("name")) {
            r.error(t->source(), QStringLiteral("[site] needs a name (\"hall\")"));
        }
    } else if (!doc.get("site")) {
        // The host's name is used only when there is no [site] at all. A [site] without a name is
        // an error, so nobody who began to name the site gets the host's name unawares.
        site.site = HostSiteName();
    }
    if (const toml::table *t = r.table(doc, "prometheus", QStringLiteral("prometheus")))
        readPrometheus(r, *t, site);
    if (const toml::table *t = r.table(doc, "mqtt", QStringLiteral("mqtt")))
        readMqtt(r, *t, site);
    // Looks at the keys, not at what was read, so a [mqtt] with a fault in it does not also count
    // as missing.
    if (!doc.get("prometheus") && !doc.get("mqtt"))
        r.error(top, QStringLiteral("neither [prometheus] nor [mqtt]: nothing would be served or published"));

    const toml::node *lines = doc.get("line");
    const toml::array *list = lines ? lines->as_array() : nullptr;
    // As with the stations, the loop below relies on this to find a table in every element.
    if (lines && (!list || !list->is_array_of_tables()))
        r.error(lines->source(), QStringLiteral("a line is a table of its own: [[line]]"));
    else if (!list || list->empty())
        r.error(top, QStringLiteral("no [[line]]: nothing would be polled"));
    else {
        QMap<QString, QString> ports; // identity: the line that has it
        // HOST:PORT and who has it: a line's name, or the metrics.
        QList<std::pair<QString, QString>> listeners;
        const QString metrics = QStringLiteral("[prometheus]");
        // The metrics address goes in first, so that each line's listeners are compared with it
        // too. Its owner's brackets cannot occur in a line's name, so no line can be mistaken for
        // it.
        if (site.listen)
            listeners.append({QString::fromStdString(*site.listen), metrics});
        // Both sets live across the loop: names for the lines, stationNames for the stations of
        // all lines together.
        std::set<QString> names, stationNames;
        for (size_t i = 0; i < list->size(); ++i) {
            const toml::table &t = *list->get(i)->as_table();
            LineConfig l;
            const QString where = QStringLiteral("line[%1]").arg(i + 1);
            readLine(r, t, where, l, stationNames);
            if (!l.name.isEmpty() && !names.insert(l.name).second)
                r.error(t.get("name")->source(), QStringLiteral("%1: a second line named %2").arg(where, l.name));
            // Only a port that resolved has an identity to compare; one that did not has its error
            // from readLineSettings.
            if (l.line.target && l.line.target->error.isEmpty()) {
                const QString id = portIdentity(l.line);
                if (ports.contains(id))
                    r.error(t.get("port")->source(), QStringLiteral("%1: port %2 is line %3's already: one line, one "
                                                                    "port")
                                                         .arg(where, l.line.port, ports.value(id)));
                // insert() replaces the earlier holder, so a third line on the same port is told
                // of the second one, not the first.
                ports.insert(id, l.name);
            }
            for (const QString &address : l.listen) {
                // Port 0 is any free one: never the same twice.
                if (address.endsWith(QLatin1String(":0")))
                    continue;
                // Stops at the first clash, so that an address which collides with several others
                // gives one error.
                for (const auto &[other, owner] : listeners) {
                    if (!oneSocket(address, other))
                        continue;
                    const QString whose = owner == metrics ? QStringLiteral("the metrics'")
                                                           : QStringLiteral("line %1's").arg(owner);
                    r.error(t.get("listen")->source(),
                            other != address ? QStringLiteral("%1.listen: %2 cannot be had beside %3, %4: one port")
                                                   .arg(where, address, other, whose)
                            : owner == l.name ? QStringLiteral("%1.listen: %2 twice").arg(where, address)
                                              : QStringLiteral("%1.listen: %2 is %3 already").arg(where, address, whose));
                    break;
                }
                // Added after its own check, or the address would clash with itself.
                listeners.append({address, l.name});
            }
            site.lines << l;
        }
    }
    // The one gate that keeps half-read settings in: the readers leave defaults behind wherever
    // they reported something, so nothing may return site ahead of this.
    if (!r.errors.isEmpty())
        return platform::Fail(r.errors.join(u'\n'));
    return site;
}

// Expects a SiteConfig that ReadSiteConfig accepted and checks nothing again. It opens no port and
// no connection.
QString DescribeSite(const SiteConfig &site)
{
    QStringList out;
    out << QStringLiteral("site %1, %2:").arg(site.site, site.path);
    for (const LineConfig &l : site.lines) {
        // Dividing by 1000.0 and not 1000 keeps the fraction: 500 ms is shown as 0.5 s.
        out << QStringLiteral("  line %1: %2 at %3 %4%5%6, every %7 s")
                   .arg(l.name, l.line.port)
                   .arg(l.line.baud)
                   .arg(QLatin1Char('8'))
                   .arg(QLatin1Char(l.line.parity))
                   .arg(l.line.stopBits)
                   .arg(l.intervalMs / 1000.0);
        if (!l.listen.isEmpty())
            out << QStringLiteral("    shared over modbus tcp on %1 (%2)")
                       .arg(l.listen.join(QStringLiteral(", ")),
                            l.tcpWrites ? QStringLiteral("writes taken") : QStringLiteral("reads only"));
        const Place at{site.site, l.name, l.line.port};
        for (const StationConfig &s : l.stations) {
            QStringList chans;
            // Lists the channels that will be exported, under the names they will have: with only
            // channel 1 named "supply" and 7 and 8 skipped, it runs from "1 supply" and "2 ch2" to
            // "6 ch6".
            for (int ch = 1; ch <= 8; ++ch)
                if (s.exported(ch))
                    chans << QStringLiteral("%1 %2").arg(ch).arg(s.channelName(ch));
            out << QStringLiteral("    station %1 \"%2\": %3%4")
                       .arg(s.station)
                       .arg(s.name, chans.join(QStringLiteral(", ")),
                            s.skip.isEmpty() ? QString() : QStringLiteral("; skipped %1").arg(JoinNumbers(s.skip)));
            // Made by StationTopic and StationKey, so the text follows any change in them. Prefix
            // plant/hall2, site hall, line east and station 3 give plant/hall2/hall/east/3 and
            // plant_hall2_hall_east_3.
            if (site.mqtt)
                out << QStringLiteral("      mqtt %1/..., unique_id %2_ch<n>")
                           .arg(StationTopic(site.mqtt->prefix, at, s.station),
                                StationKey(site.mqtt->prefix, at, s.station));
        }
    }
    // The scheme follows the web settings: https once they have TLS, http otherwise. Users are
    // only hinted at, by "(basic auth)".
    if (site.listen)
        out << QStringLiteral("  prometheus: %1://%2/metrics%3")
                   .arg(site.web.tls() ? QStringLiteral("https") : QStringLiteral("http"),
                        QString::fromStdString(*site.listen),
                        site.web.users.empty() ? QString() : QStringLiteral(" (basic auth)"));
    // The user's name is shown but not the password, since this text is meant to be read on a
    // screen. Keep it so when adding to it.
    if (site.mqtt)
        out << QStringLiteral("  mqtt: %1://%2:%3, topics %4/%5/<line>/<station>/..., discovery %6%7")
                   .arg(site.mqtt->tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), site.mqtt->host)
                   .arg(site.mqtt->port)
                   .arg(site.mqtt->prefix, site.site,
                        site.mqtt->discoveryPrefix.isEmpty() ? QStringLiteral("none") : site.mqtt->discoveryPrefix,
                        site.mqtt->username.isEmpty() ? QString() : QStringLiteral(", as user %1").arg(site.mqtt->username));
    return out.join(u'\n') + u'\n';
}

} // namespace exporter
