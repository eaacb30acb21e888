// cli_cmd_nas.cpp - the commands that talk to the NAS: validate, ls,
// stream, download and login.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli_commands.h"
#include "cli_context.h"
#include "cli_fetch.h"
#include "cli_keyring.h"
#include "cli_many.h"
#include "cli_pins.h"
#include "cli_signals.h"
#include "cli_text.h"
#include "cli_format.h"
#include "cli_session.h"
#include "cli_trust.h"
#include "cli_util.h"

namespace dsmpl_cli {

// Runs the commands that log in to a NAS and act there. They share one path: check the arguments,
// open the session with connect, then make the library call inside s.call, which supplies the
// output buffer and leaves the result in doc. A nonzero code from connect or call ends the command
// and becomes its exit code, with cmd_ls making an exception for a listing it stopped itself.
// cmd_ls also hooks the session's watch for progress, and cmd_login settles the URL and account
// first and saves them only after a successful validate.
int cmd_validate(Context &cx, Session &s) {
    if (!cx.args.pos.empty()) usage_error("validate takes no arguments");
    if (int e = s.connect()) return e;
    std::string_view doc;
    if (int e = s.call([&](char *o, int n) { return cx.lib.validate(s.settings(), o, n); }, doc)) return e;
    if (cx.json_out()) {
        print_line(stdout, doc);
    } else {
        // The share count comes from what the watch saw during the call, not from doc; a negative
        // value means no count is known, and that part is left out.
        long shares = s.watch().observed().shares;
        std::string url = member(doc, "URL");
        printf("logged in as %s at %s", printable(s.user()).c_str(), printable(url).c_str());
        if (shares >= 0) printf(", %ld shared folder%s", shares, shares == 1 ? "" : "s");
        printf("\n");
        if (s.trusted_device()) printf("this computer is a trusted device for %s\n", printable(s.user()).c_str());
    }
    return 0;
}

int cmd_ls(Context &cx, Session &s) {
    if (cx.args.pos.size() > 1) usage_error("ls takes at most one FOLDER");
    // An empty folder stands for the list of shared folders, which several steps below treat
    // apart.
    std::string folder = folder_path(cx.args.pos.empty() ? "" : cx.args.pos[0]);
    // --max-depth alone also asks for a tree. list_tree takes over before anything is connected
    // here.
    if (cx.has("--recursive") || cx.opt("--max-depth")) return list_tree(cx, s, folder);
    if (cx.opt("--include")) usage_error("--include filters a recursive listing: add -R");
    if (int e = s.connect()) return e;
    bool progress = cx.progress;
    if (progress) s.watch().count_entries(true);
    // A reader that has gone needs no more pages.
    s.watch().on_page = [folder, progress, &s](const Observed &o) {
        // With "dsmpl ls | head" the reader may leave early; stopping here saves fetching the
        // remaining pages.
        if (stdout_reader_gone()) s.stop_requests();
        if (progress) {
            // 40 of 40 entries on page 1 prints nothing, while 40 of 100 starts the progress line.
            if (o.pages == 1 && o.total >= 0 && o.entries >= o.total) return;  // one page: no flash
            // Return to the line start and erase it, so each page overwrites the previous count.
            fprintf(stderr, "\r\033[Klisting %s: %ld", folder.c_str(), o.entries);
            if (o.total >= 0) fprintf(stderr, " of %ld", o.total);
            fprintf(stderr, " entries, %ld page%s", o.pages, o.pages == 1 ? "" : "s");
        }
    };
    // On a missing folder: which part of the path is missing, or that it is a file.
    auto describe = [&]() {
        // "/video/films" splits into parent "/video" and name "films". "/video" gives an empty
        // parent, so the shared folders are listed instead.
        std::string parent = folder.substr(0, folder.rfind('/')), name = folder.substr(folder.rfind('/') + 1);
        std::string_view pdoc;
        int prc = s.call_raw([&](char *o, int n) { return cx.lib.list(s.settings(), parent.c_str(), o, n); }, pdoc);
        // The parent could not be listed either, so the message names the parent as missing;
        // without a parent it names the folder itself.
        if (prc != RTPLG_OK) return "no folder " + (parent.empty() ? name : parent) + " on the NAS";
        if (item_kind(pdoc, name) == "file")
            return folder + " is a file, not a folder (dsmpl stream " + shell_quote(folder) + " plays it)";
        return "no folder " + name + " in " + (parent.empty() ? std::string("the shared folders") : parent);
    };
    std::string_view doc;
    // describe is passed only for a named folder, because the list of shared folders has no parent
    // to look in.
    int e = s.call([&](char *o, int n) { return cx.lib.list(s.settings(), folder.c_str(), o, n); }, doc,
                   folder.empty() ? std::function<std::string()>() : describe, [&](int) { return s.stopped(); });
    // Clears the progress line so that a listing or an error starts on an empty one.
    if (cx.progress && s.watch().observed().pages > 0) fprintf(stderr, "\r\033[K");
    // The callback refers to this session and prints to stderr, so it must not stay installed for
    // later requests.
    s.watch().on_page = nullptr;
    // Tested before e, because the deliberate stop may have made the call fail, and a reader that
    // left is not an error.
    if (s.stopped()) return 0;  // nobody reads the rest
    if (e) return e;
    if (!print_items(stdout, doc, cx.view)) print_line(stdout, doc);
    if (cx.view.mode != ItemsView::json) {
        // The entries the library left out, against the NAS's count.
        Observed o = s.watch().observed();
        // For the top level the expected number is the share count, for a folder its total. JSON
        // output skips this step.
        note_left_out(folder, folder.empty() ? o.shares : o.total, count_items(doc));
    }
    return 0;
}

int cmd_download(Context &cx, Session &s) {
    if (cx.args.pos.size() != 1) usage_error("download needs one LINK");
    const std::string &link = cx.args.pos[0];
    // Checked before connecting, so an unsupported link costs no login. Messages show the link
    // only through redact, since a link can carry a password.
    if (!link_scheme_ok(link))
        usage_error("DownloadStation takes http, https, ftp, ftps, sftp, magnet, thunder, flashget, qqdl "
                    "and ed2k links, not \"" + std::string(cx.lib.redact(link.c_str())) + "\"");
    if (int e = s.connect()) return e;
    // json_quote keeps quotes and backslashes in the link from breaking the document. Destination
    // is added only when given.
    std::string config = "{\"Link\":" + json_quote(link);
    std::string dest = cx.opt("--dest").value_or("");
    if (!dest.empty()) config += ",\"Destination\":" + json_quote(dest);
    config += "}";
    // Writes are allowed only when the user asked for it, just before the one call that needs it.
    if (cx.has("--allow-writes")) cx.lib.allow_writes(1);
    std::string_view doc;
    if (int e = s.call([&](char *o, int n) { return cx.lib.download(s.settings(), config.c_str(), o, n); }, doc))
        return e;
    if (cx.json_out()) {
        print_line(stdout, doc);
        return 0;
    }
    std::string task = member(doc, "task");
    printf("queued %s for DownloadStation, into %s%s%s\n", cx.lib.redact(link.c_str()),
           dest.empty() ? "the NAS's default destination" : dest.c_str(), task.empty() ? "" : ", task ",
           task.c_str());
    return 0;
}

// Writes a profile: asks for what the flags and the environment leave open,
// checks that the login works, and keeps everything but the password.
int cmd_login(Context &cx, Session &s) {
    if (!cx.args.pos.empty()) usage_error("login takes no arguments (use --url, --user, --profile)");
    // A reference into the profile. Each kept[...] follows a count check, because operator[] would
    // insert an empty entry for a missing key.
    std::map<std::string, std::string> &kept = cx.profile.values;
    std::string url = cx.opt("--url").value_or("");
    if (url.empty() && getenv("DSMPL_URL")) url = getenv("DSMPL_URL");
    if (url.empty() && kept.count("url")) url = kept["url"];
    std::string user = cx.opt("--user").value_or("");
    if (user.empty() && getenv("DSMPL_USER")) user = getenv("DSMPL_USER");
    // The profile's account belongs to the profile's NAS.
    bool same_nas = !url.empty() && kept.count("url") && nas_key(cx.lib, url) == nas_key(cx.lib, kept["url"]);
    // With a profile for one NAS and --url naming another, the kept account is skipped and the
    // user is asked.
    if (user.empty() && kept.count("user") && (url.empty() || same_nas)) user = kept["user"];
    if (url.empty() && !prompt_line("NAS address (e.g. https://nas.local:5001): ", url))
        usage_error("login needs --url URL when there is no terminal to ask on");
    if (user.empty() && !prompt_line("Account: ", user))
        usage_error("login needs --user NAME when there is no terminal to ask on");
    // The answers are stored as if they had been given as flags, so code that reads the options
    // afterwards finds them. This must precede offer_trust and connect.
    cx.args.opt["--url"] = url;
    cx.args.opt["--user"] = user;
    // The certificate question comes before connect; a refusal ends the login with the network
    // error's exit code and nothing saved.
    if (!offer_trust(cx, url)) return exit_code(RTPLG_E_NETWORK);
    if (int e = s.connect()) return e;
    std::string_view doc;
    if (int e = s.call([&](char *o, int n) { return cx.lib.validate(s.settings(), o, n); }, doc)) return e;
    std::string nas = member(doc, "URL");
    // The URL is the one validate reported, not the one typed.
    std::vector<std::pair<std::string, std::string>> set = {{"url", nas}, {"user", user}};
    if (auto c = cx.opt("--cacert")) set.push_back({"cacert", *c});
    std::string err;
    if (!save_profile(config_path(), cx.profile.name, set, err)) {
        fprintf(stderr, "dsmpl: login: %s\n", printable(err).c_str());
        return kExitFailure;
    }
    // A pin given or accepted is kept for this URL, not in the profile.
    if (auto p = cx.opt("--pin-sha256"); p && !pin_put(s.key(), *p, err)) {
        fprintf(stderr, "dsmpl: login: %s\n", printable(err).c_str());
        return kExitFailure;
    }
    printf("logged in as %s at %s; profile \"%s\" kept in %s (without the password)\n", printable(user).c_str(),
           printable(nas).c_str(), printable(cx.profile.name).c_str(), config_path().c_str());
    // Offered only once the profile is saved. No result is examined, so the login counts as
    // successful whatever comes of the offer.
    offer_keyring(cx, s, s.key(), user);
    return 0;
}

}  // namespace dsmpl_cli
