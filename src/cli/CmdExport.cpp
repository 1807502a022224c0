// export: the collector of one line, as the command table and its help know
// it. Its run is in tq84ctl-export (cli/Export.h).

#include "cli/Export.h"
#include "cli/Poll.h"

namespace cli
{

namespace
{

// Defines the export command as data, with no polling or serving of its own. The option table and
// the short list of options that change nothing here are both tied, through their place in one
// Command record, to RunExport, which does the work. The two arrays come first because the record
// at the end refers to them by name. A row holds the option's name, its help, a placeholder for
// its value (null for a plain switch such as no-backoff) and its default as text (null when there
// is none to show). Three rows are shared constants defined outside this table.
const OptionRow exportOptions[] = {
    {"config",
     "Run the collector of every line in a site's file (TOML: [site], [prometheus], [mqtt], [[line]] and their "
     "[[line.station]], see --check-config): each line polled on a thread of its own at its own interval, one "
     "HTTP endpoint and one MQTT connection for all; the stations and channels named as the file names them "
     "(labels name and channel_name, Home Assistant's device and sensor names), skipped channels not exported. "
     "The options the file says are refused beside it. SIGHUP reads the file again: the lines whose settings "
     "changed restart, the others go on; a file with an error, or a change to [site], [prometheus] or [mqtt] "
     "(read at the start only), is refused and the running configuration kept. SIGINT or SIGTERM end it. "
     "A port that cannot be opened at the start is exit status 4, an error in the file 1. The package's "
     "tq84-export.service runs it on /etc/tq84/site.toml; systemctl reload tq84-export sends the SIGHUP.",
     "file", nullptr},
    {"check-config",
     "Read a site's file, say what would be polled and published, and end: status 0, or 1 with every error "
     "as FILE:LINE:COL: why. Nothing is opened.",
     "file", nullptr},
    {"interval", "Seconds from the start of one round of polls to the next (0.5, 10, 5m).", "s", "5"},
    {"count", "End after this many rounds (for a trial; a collector runs until stopped).", "n", nullptr},
    {"duration", "End after this long: 90, 90s, 15m, 8h.", "time", nullptr},
    {"no-backoff", NoBackoffHelp, nullptr, nullptr},
    {"prometheus",
     "Serve the metrics at http://ADDRESS:PORT/metrics. A bare port listens on 127.0.0.1 only; give "
     "0.0.0.0:9184 (every IPv4 address) or one address of this machine for other machines. Port 0 takes a "
     "free one.",
     "[address:]port", nullptr},
    {"web-config",
     "TLS and basic auth for --prometheus, in the file form of Prometheus's exporters: tls_server_config "
     "(cert_file, key_file; client_ca_file, client_auth_type, min_version) and basic_auth_users (name: bcrypt "
     "hash, as htpasswd -nB makes). Relative paths are from the file's folder.",
     "file", nullptr},
    {"name",
     "The collector's name, which with --site names its modules by where they sit: in MQTT topics, Home "
     "Assistant's IDs and the labels. Letters, digits and '-'. Default: the port's name (ttyUSB0, COM4).",
     "name", nullptr},
    {"site",
     "The site's name, the first part of every module's name. Letters, digits and '-'. Default: this "
     "machine's host name.",
     "name", nullptr},
    {"mqtt", "Publish to this broker: mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS).", "url",
     nullptr},
    {"mqtt-prefix", "The first topic levels of every topic, and the start of the Home Assistant IDs.", "prefix",
     "tq84"},
    {"discovery-prefix", "Home Assistant's discovery prefix; none publishes no discovery configs.", "prefix",
     "homeassistant"},
    {"mqtt-client-id",
     "The MQTT client ID, unique on the broker; it also names the collector's availability topic. Default: "
     "tq84-export-<site>-<name>.",
     "name", nullptr},
    {"mqtt-keepalive",
     "Seconds of silence after which the collector pings the broker; a broker that does not answer within "
     "as long again is taken as lost.",
     "s", "30"},
    {"mqtt-ca", "The CA certificate (PEM) the broker's certificate must chain to; without it the system's.",
     "file", nullptr},
    {"mqtt-credentials",
     "Read the broker's user and password from this file: lines username=NAME and password=SECRET. "
     "Without it, from the environment: TQ84_MQTT_USERNAME and TQ84_MQTT_PASSWORD.",
     "file", nullptr},
    ListenOption,
    AllowWritesOption,
    MaxClientsOption,
};

// Options that other commands act on and export does not, each with the complete sentence that
// explains why. The sentence repeats the option's spelling with its dashes, while the first member
// holds the bare name, so a renamed option has to be changed in both places. The member between
// them is null in both rows. This list is the last member of the Command record; watch and log
// leave that member out, since --json does have a meaning for them.
const UnusedOption exportUnused[] = {
    {"json", nullptr,
     "--json has no effect on export: the readings go to Prometheus and MQTT, the messages to standard error"},
    {"broadcast", nullptr, "--broadcast has no effect on export: it polls and writes nothing"},
};

} // namespace

// The extern matters: a const object at namespace scope is otherwise private to its source file,
// and a command table elsewhere could not link to it. The members are positional, so their order
// must stay that of Command. Adjacent literals are joined into one string, so each piece carries
// its own trailing space or blank line, and a comma in the wrong place would shift the members
// after it. Several numbers in the help are prose only, such as the pause of 0.5 s up to 30 s and
// the 15 % share; changing the behaviour means editing them too. 143 is 128 plus SIGTERM's 15.
extern const Command exportCommand = {
    "export",
    "",
    "The collector of a line, or of every line of a site's file: Prometheus metrics and MQTT (with Home "
    "Assistant discovery), until stopped",
    "Polls each station (--station 1,2,5; default 0) every --interval seconds exactly as log does, and hands "
    "every poll on; a scrape or a subscriber never causes a poll. A module is named by where it sits: the "
    "site (--site), the line (--name) and its station; its ID register is random and may repeat, so it "
    "names nothing and is only reported. With --config FILE the lines, their stations and what is served "
    "come from a site's file instead of these options, every line in one process. At least one of:\n\n"
    "--prometheus: per station and channel tq84_temperature_celsius (absent while the channel is faulty), "
    "tq84_channel_fault and tq84_offset_celsius; per station tq84_up, tq84_polls_total{result}, "
    "tq84_polls_skipped_total and tq84_backoff_seconds (a station that stopped answering is asked less "
    "often, see --no-backoff; it stays down meanwhile), tq84_poll_duration_seconds (a histogram) and "
    "tq84_module_info{id,sensor,baud,format}; tq84_round_overrun_total; labels site, line, port, station, "
    "name (the station's: \"<line> <station>\" unless a site's file names it), and on a channel's channel and "
    "channel_name (chN unless named); what a station's module says is absent while it does not answer. And "
    "tq84_build_info{version} and the collector's process_* metrics.\n\n"
    "--mqtt, where STATION is PREFIX/SITE/NAME/<station>: STATION/state, one JSON per poll ({\"time\", "
    "\"station\", \"id\", \"status\", \"ch1\" ... \"ch8\" with null for a fault, \"faults\", \"latency_ms\"}, "
    "retained, QoS 0); STATION/availability, online or offline as the station answers, offline from the start "
    "until it does (retained, QoS 1); PREFIX/collector/<client-id>/availability, offline by the broker's last "
    "will when the collector goes; and a Home Assistant discovery config per station and channel (retained, "
    "QoS 1), unique_id PREFIX_SITE_NAME_<station>_ch<n>. A "
    "broker that is down or goes away is tried again with a growing pause (0.5 s up to 30 s) while the "
    "polls go on; on reconnecting, everything retained is published again. Credentials come from a file or "
    "the environment, never from the command line; nothing secret is printed.\n\n"
    "While it holds a serial line it shares it: tq84ctl and tq84-trend given the port go through it, and so "
    "do Modbus TCP masters on each --listen (writes over TCP only with --allow-writes); "
    "tq84_share_requests_total{client}, tq84_share_refused_writes_total, tq84_share_refused_total and "
    "tq84_share_queue_wait_seconds count what it served. While it polls, the others' reads take at most 15 % of the line's time.\n\n"
    "A lost port (an adapter unplugged) does not end it: every station is down while each round tries the "
    "port again, and the polls go on when it is back; a port that cannot be opened at the start is exit "
    "status 4.\n\n"
    "Messages (start, broker connected or lost, the port lost or back, a station that stops or starts "
    "answering, a round longer than --interval) go to standard error, and a summary of every poll at the end. SIGINT, SIGTERM or SIGHUP "
    "ends it after the summary, with the exit status 128 + the signal (143 for SIGTERM); with --config, SIGHUP "
    "reads the file again instead.",
    exportOptions,
    RunExport,
    0,
    0,
    true,
    exportUnused};

} // namespace cli
