// cli_help.h - the help texts and the option table of dsmpl. The manual
// (dsmpl.1 and the README's manual section) comes from manual.md.
#ifndef DSMPL_CLI_HELP_H
#define DSMPL_CLI_HELP_H

#include <string>

namespace dsmpl_cli {

// Supplies the texts dsmpl prints as help, and the table of its long options with the commands
// that take them. The general text introduces the commands, and each command has a text of its own
// for its details. Nothing in the code ties the texts to the table, so an option that is added,
// renamed or moved to another command has to be changed in both. The constants have internal
// linkage, so several sources can include the header. The raw strings print as typed: they begin
// right after the parenthesis, without a blank line, and end with one newline.
constexpr const char *kUsage = R"(usage: dsmpl [options] COMMAND [ARGS]

Talks to a NAS through the DSM Web API using the plug-in library.

Commands:
  login                 check an account and keep its address in a profile
  trust URL             show a NAS's certificate and keep its pin
  status                what is kept for the NAS: account, password, device, pin
  logout                forget the profile's kept password and device token
  validate              check the connection settings and log in
  ls [FOLDER]           list the shared folders (ls /), or the entries of FOLDER
                        (-R: and of its subfolders)
  stream PATH...        print the stream URLs of files or folders, write them as
                        a playlist (--m3u), or download them (--output, -O)
  play PATH...          play files or folders in mpv, ffplay or vlc
  download LINK         queue LINK as a DownloadStation task (--allow-writes)
  parse-items FILE      turn a saved FileStation list answer into items
  redact URL            mask the secrets of a URL
  version               versions of this tool and of the library (--version)
  help [COMMAND]        this text, or the help of COMMAND

Connection (a flag wins over DSMPL_URL/DSMPL_USER, which win over the profile):
  --profile NAME        use profile NAME of ~/.config/dsmpl/config (or
                        DSMPL_PROFILE; "default" when none is named)
  --url URL             the NAS address, e.g. https://nas.local:5001
  --host HOST --port PORT [--https]
                        the NAS address in parts (port 5000 by default,
                        5001 with --https)
  --user NAME           the account
  --password-file FILE  read the password from FILE (mode 0600 required);
                        else DSMPL_PASSWORD, the profile's password_command,
                        or a prompt on the terminal
  --otp CODE            the current 2-step code ("-": read from stdin; or
                        DSMPL_OTP); the NAS then trusts this computer and
                        later runs need no code
  --forget-device       drop the kept trusted-device token of the account
  --settings FILE       a settings JSON document (flags override its keys)
  --cacert FILE         trust the CA certificate(s) in FILE (PEM)
  --pin-sha256 HASH     accept only a server key with this SHA-256 pin
                        ("sha256//BASE64"; separate several with ';');
                        without --cacert the pin alone replaces the chain and
                        host-name checks
  --insecure            do not check the server certificate (warns)
  --connect-timeout S   seconds to connect (default 10)
  --timeout S           seconds for a whole request (default 60)
  --stall-timeout S     give up when less than 1 KiB/s arrives for S seconds
                        (default 60; answers and downloads)
  --retry N             retry GETs answered 429/502/503/504 or cut off (default 2)
  --keep-session        do not log out at exit
  -q, --quiet           no warning about a password sent over plain HTTP

Library and output (tables on a terminal, tab-separated lines otherwise):
  --lib PATH            the shared object to load (or DSMPL_LIB); by default
                        it is found by name on the library search path
  --json                print the library's JSON documents as they come
  --ndjson              one JSON item per line
  --table | --tsv       force readable tables or tab-separated lines
  --sort name|size|mtime, --reverse
                        order the listing
  --bytes, --utc        exact sizes and UTC dates in tables
  --verbose             log each HTTP request on stderr (secrets masked) and
                        name the library's status in failures

Exit status: 0 success, 1 tool failure, 2 usage error, 10 + |status| for a
library status (11 AUTH, 12 NOTFOUND, 13 RATE, 14 NETWORK, 15 PROTOCOL,
16 NOTSUPPORTED, 17 REFUSED_WRITE, 18 CONFIG, 19 BUFFER).
Run "dsmpl COMMAND --help" for the options of a command; "man dsmpl" for all.
)";

// The help of each command (dsmpl COMMAND --help), named in the command
// table (cli_commands.cpp).
constexpr const char *kHelpLogin = R"(usage: dsmpl [--profile NAME] [--url URL] [--user NAME] login

Asks for the address and account that the flags, DSMPL_URL and DSMPL_USER
leave open, logs in once (asking for the password and, when the NAS wants
one, a 2-step code) and keeps url, user and any --cacert in the profile
(default "default"), and a pin in the pins file. The password is never kept
in a file: where secret-tool is installed, login offers to keep it in the
keyring (and writes the password_command that reads it).
)";
// The order described is a promise to the user: fetch, show, ask, and only then keep the pin.
// --yes replaces the question, which is why a run without a terminal needs it to keep anything;
// otherwise it ends with 1, the tool failure of kUsage's list. --save-cert has one more way past
// the question, a key that already matches a known pin, so a change to the confirmation step
// touches both option descriptions.
constexpr const char *kHelpTrust = R"(usage: dsmpl [--profile NAME] trust URL [--yes] [--save-cert FILE]

Fetches the certificate of the NAS at URL without sending anything, shows
its subject, issuer, validity and key pin and, after a yes on the terminal,
keeps the pin for URL in the pins file (~/.config/dsmpl/pins) and the URL
in the profile when it has none. Compare the pin with the one DSM shows
before you say yes. Without a terminal nothing is kept and the exit status
is 1.
  --yes             keep the pin without asking (for provisioning)
  --save-cert FILE  also write the certificate to FILE (PEM), for players
                    that check it (mpv --tls-ca-file, ffmpeg -ca_file):
                    after the yes, or at once when its key matches
                    --pin-sha256 or the pin kept for URL
)";
// The password sources named here are those of the connection part of kUsage plus the keyring that
// login can fill. A new source has to be added to both texts. The command is described as sending
// nothing, so what it shows must come from kept data and settings, not from asking the NAS.
constexpr const char *kHelpStatus = R"(usage: dsmpl [--profile NAME] [--url URL] [--user NAME] status

Shows what dsmpl keeps for the NAS, without sending anything: the profile,
the URL, the account, where the password comes from (keyring, password
command, file, environment or the prompt), whether this computer is a
trusted device for the account, and the pin the certificate must match.
)";
// Mirrors what kHelpLogin says is stored: the keyring entry and the password_command that login
// wrote are removed together, since the command would otherwise point to a password that is gone.
// A password_command written by the user is exempt, and the text has to keep that distinction.
constexpr const char *kHelpLogout = R"(usage: dsmpl [--profile NAME] logout

Forgets what the profile keeps for its NAS: the password stored in the
keyring at login (and the password_command that reads it) and the
trusted-device token of its account. A password_command of your own is left
as it is. Nothing is sent to the NAS.
)";
// The quoted line is output that scripts may match, so wording and text should change together.
// --json needs no mention in the usage line because its row in kOptions is open to every command.
constexpr const char *kHelpValidate = R"(usage: dsmpl [connection options] validate

Checks the settings against the NAS: discovers the APIs, logs in, lists the
shared folders and logs out. Prints "logged in as USER at URL, N shared
folders"; --json prints the library's document (URL, and a new configuration
ID when the settings carry no "ID").
)";
// The two output forms have different column orders: the table puts the name first, while the
// tab-separated lines give kind, size, time and path, as print_items writes them. The sort keys
// are the three that sort_items compares; a new key needs a branch there as well as a change here
// and in kUsage. --max-depth 1 equals a plain listing in reach, since level 1 is FOLDER's own
// entries.
constexpr const char *kHelpLs = R"(usage: dsmpl [connection options] ls [FOLDER] [-R [--max-depth N] [--include GLOB]]
                                     [--sort name|size|mtime] [--reverse]

Lists the shared folders (no FOLDER, or "/"), or the entries of FOLDER, a
path such as /video/Films, video/Films or /video/ (all pages). On a terminal:
a table (name, kind, size, date) and progress on stderr; otherwise one line
per entry: kind, size in bytes, mtime (ISO 8601 UTC) and path, separated by
tabs. --json prints the items document of the library, --ndjson one item per
line. Entries the NAS counts but the library leaves out for their names are
counted on stderr. One listing returns at most 100,000 entries: list a
subfolder of a larger folder.
  -R, --recursive     also the entries of every subfolder, one session for all
  --max-depth N       -R down to N levels (1: FOLDER's own entries)
  --include GLOB      -R: only entries whose name matches GLOB (*, ?, [...],
                      letter case aside); subfolders are still descended
  --sort name|size|mtime, --reverse   order the entries
  --bytes, --utc      exact sizes and UTC dates in the table
  --json, --ndjson, --table, --tsv    the output form (one of them)
)";
// The three usage lines are three separate uses: printing URLs or a playlist, whole downloads, and
// a byte range, which takes a single PATH. Ranges include both ends, so --range 100-199 asks for
// 100 bytes and --range 0-1023 for the same bytes as --head 1k. The 256M limit is 268435456 bytes
// and applies to ranges, not to whole downloads. The .part naming has to agree with what
// fetch_whole documents, because --continue finds the earlier attempt by that name.
constexpr const char *kHelpStream = R"(usage: dsmpl [connection options] stream PATH... [--m3u FILE]
       dsmpl [connection options] stream PATH... (--output FILE|DIR | -O) [--continue]
       dsmpl [connection options] stream PATH (--head N | --range A-B) [--output FILE]

Prints the URL a player opens to play each file PATH (e.g. /video/a.mkv); a
folder stands for its files, in name order. All of them use one session.
The URLs carry the session id: treat them as secrets; the session is kept
so that they work.
  --m3u FILE      write an M3U playlist of the URLs (mode 0600; "-": stdout)
  --include GLOB  of a folder, only the files whose name matches GLOB
  --output FILE   download the whole file to FILE ("-": stdout); a folder
                  (an existing one, or DIR/) means DIR/NAME for each file
  -O, --remote-name   download to the file's own name here
  --continue      take up a download that was cut off (FILE.part): with a
                  Range request when the NAS's file is unchanged
  --limit-rate R  download at most R bytes per second (suffixes k, M, G)
  --head N        fetch the first N bytes with a Range request
  --range A-B     fetch bytes A to B (inclusive) instead
A download is written to FILE.part (mode 0600) and renamed to FILE when
complete; the partial file is kept after a failure or a signal, for
--continue. Sizes take the suffixes k, M and G (1024-based); at most 256M
for a range.
)";
// The player is looked up in a fixed order, the flag before the environment before the search,
// like the flag-first rule for connection settings in kUsage. CMD is split at spaces, so "mpv
// --fs" is a command and one argument. The certificate options are listed per player because their
// names differ; supporting another player with checks of its own means extending this paragraph.
constexpr const char *kHelpPlay = R"(usage: dsmpl [connection options] play PATH... [--player CMD] [--include GLOB]

Plays the files PATH (a folder stands for its files, in name order) in a
media player, through one session that is logged out when the player ends.
The player is --player CMD, else DSMPL_PLAYER, else the first of mpv, ffplay
and vlc found. Over HTTPS the player checks the NAS's certificate: against
--cacert FILE, or against the certificate the NAS shows when its key matches
the pin. mpv gets --tls-verify=yes --tls-ca-file=FILE, --ytdl=no (nothing
passes the URLs on) and a private playlist; ffplay gets -tls_verify 1
-ca_file FILE and one URL at a time; vlc and other players a private
playlist file.
  --player CMD    the player's command (words separated by spaces)
  --include GLOB  of a folder, only the files whose name matches GLOB
)";
// --allow-writes stands outside the brackets because the command cannot succeed without it: the
// library then refuses, which kUsage lists as REFUSED_WRITE, exit status 17. --dest is bracketed,
// as the NAS has a default folder.
constexpr const char *kHelpDownload = R"(usage: dsmpl [connection options] download LINK [--dest FOLDER] --allow-writes

Queues LINK as a DownloadStation task. Links must be http, https, ftp, ftps,
sftp, magnet, thunder, flashget, qqdl or ed2k. The library refuses writes
unless --allow-writes is given.
  --dest FOLDER   the destination shared folder, e.g. video/incoming
                  (by default the NAS's own)
  --allow-writes  let the library create the task
)";
// Works on a saved answer, so it can be run with no NAS at hand. The ordering and table options of
// ls are open to this command as well, through their rows in kOptions.
constexpr const char *kHelpParseItems = R"(usage: dsmpl parse-items FILE [--parent ID]

Reads a SYNO.FileStation.List answer saved in FILE ("-": stdin) and prints
the items document the library makes of it. No connection is made.
  --parent ID     the parent id recorded in the items
)";
// The URL is an argument and is not opened, so this also works for addresses that cannot be
// reached.
constexpr const char *kHelpRedact = R"(usage: dsmpl redact URL

Prints URL with the values of passwd, _sid and the other secret parameters
masked, and any user information removed. No connection is made.
)";
// Two spellings lead here, the command and --version; the latter has no row in kOptions.
constexpr const char *kHelpVersion = R"(usage: dsmpl version | dsmpl --version

Prints the versions of this tool and of the loaded library, its runtime type
and capability word.
)";
constexpr const char *kHelpHelp = R"(usage: dsmpl help [COMMAND]
)";

// Options and the commands they belong to ("" = every command; several
// separated by spaces).
struct OptionDef {
    // The long spelling with both dashes. Short forms from the texts, such as -R, -O and -q, have
    // no rows, so a lookup needs the long name.
    const char *name;
    // True when a value belongs to the option, as in --port 5001. A wrong entry would shift the
    // reading of the command line: the value would be taken for a command or path, or a path for
    // the value.
    bool takes_value;
    // Has to be compared word by word: "ls stream play" names three commands. The empty string is
    // the wildcard, not "no command".
    const char *commands;
};
// One row per option, with shared options naming their commands in that row, so --include appears
// once for ls, stream and play. The table records membership and values, not combinations: that
// --include needs -R with ls, or that --table and --tsv exclude each other, cannot be read from
// it. The array takes its length from the rows, so a row can be added without changing a count.
constexpr OptionDef kOptions[] = {
    {"--profile", true, ""},         {"--lib", true, ""},          {"--settings", true, ""},
    {"--url", true, ""},             {"--host", true, ""},         {"--port", true, ""},
    {"--https", false, ""},          {"--user", true, ""},         {"--password-file", true, ""},
    {"--otp", true, ""},             {"--stall-timeout", true, ""}, {"--yes", false, "trust"},
    {"--forget-device", false, ""},  {"--cacert", true, ""},
    {"--pin-sha256", true, ""},      {"--insecure", false, ""},    {"--connect-timeout", true, ""},
    {"--timeout", true, ""},         {"--retry", true, ""},        {"--keep-session", false, ""},
    {"--quiet", false, ""},
    {"--json", false, ""},           {"--ndjson", false, ""},      {"--table", false, ""},
    {"--tsv", false, ""},            {"--verbose", false, ""},     {"--sort", true, "ls parse-items"},
    {"--reverse", false, "ls parse-items"}, {"--bytes", false, "ls parse-items"},
    {"--utc", false, "ls parse-items"}, {"--head", true, "stream"}, {"--range", true, "stream"},
    {"--output", true, "stream"},    {"--remote-name", false, "stream"}, {"--continue", false, "stream"},
    {"--limit-rate", true, "stream"}, {"--m3u", true, "stream"},  {"--include", true, "ls stream play"},
    {"--recursive", false, "ls"},    {"--max-depth", true, "ls"},  {"--player", true, "play"},
    {"--save-cert", true, "trust"},    {"--dest", true, "download"}, {"--allow-writes", false, "download"},
    {"--parent", true, "parse-items"},
};

}  // namespace dsmpl_cli

#endif
