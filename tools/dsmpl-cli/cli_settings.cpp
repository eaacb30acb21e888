// cli_settings.cpp - settings document and password.
#include "cli_settings.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <yyjson.h>

namespace dsmpl_cli {

namespace {

// The JSON reader's and writer's blocks for documents that hold the
// password: each is wiped before it goes back to the C library.
void *wiping_malloc(void *, size_t n) { return malloc(n); }
void wiping_free(void *, void *p) {
    if (p) explicit_bzero(p, malloc_usable_size(p));
    free(p);
}
void *wiping_realloc(void *, void *p, size_t old_n, size_t n) {
    void *np = malloc(n);
    if (!np) return nullptr;
    if (p) memcpy(np, p, old_n < n ? old_n : n);
    wiping_free(nullptr, p);
    return np;
}
const yyjson_alc k_wiping = {wiping_malloc, wiping_realloc, wiping_free, nullptr};

struct MutDoc {
    yyjson_mut_doc *d = nullptr;
    ~MutDoc() { yyjson_mut_doc_free(d); }
};

// Sets `key` as the object's first member, dropping every other member of
// that name, so the flag wins over the file.
void put_first(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, yyjson_mut_val *v) {
    yyjson_mut_obj_remove_key(obj, key);
    yyjson_mut_obj_insert(obj, yyjson_mut_strcpy(d, key), v, 0);
}

// Appends one byte to a text that holds a secret: a full text moves into a
// larger block itself and wipes the block it leaves.
void push_secret(std::string &s, char c) {
    if (s.size() == s.capacity()) {
        std::string bigger;
        bigger.reserve(s.capacity() * 2 + 32);
        bigger.assign(s);
        wipe(s);
        s.swap(bigger);
    }
    s.push_back(c);
}

std::string g_env_password;
bool g_have_env_password = false;

// The terminal's settings while an answer is read without echo, put back
// when Ctrl-C or a termination ends the process meanwhile.
int g_tty_fd = -1;
struct termios g_tty_saved;

void restore_tty(int sig) {
    if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSAFLUSH, &g_tty_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Reads one answer from the terminal, without echo when `hide`.
bool ask(const std::string &q, std::string &out, bool hide) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct termios old {};
    bool have_tty = tcgetattr(fd, &old) == 0;
    if (!have_tty) {
        close(fd);
        return false;
    }
    struct termios quiet = old;
    if (hide) quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    g_tty_saved = old;
    g_tty_fd = fd;
    void (*was_int)(int) = signal(SIGINT, restore_tty);
    void (*was_term)(int) = signal(SIGTERM, restore_tty);
    // The mode first, then the prompt: the flush drops only what was typed
    // before the question showed, never the answer to it.
    tcsetattr(fd, TCSAFLUSH, &quiet);
    out.clear();
    char c;
    bool ok = false;
    if (write(fd, q.data(), q.size()) >= 0) {
        while (read(fd, &c, 1) == 1) {
            if (c == '\n' || c == '\r') {
                ok = true;
                break;
            }
            push_secret(out, c);
        }
    }
    tcsetattr(fd, TCSAFLUSH, &old);
    signal(SIGINT, was_int);
    signal(SIGTERM, was_term);
    g_tty_fd = -1;
    if (hide) {
        ssize_t nl = write(fd, "\n", 1);
        (void)nl;
    }
    close(fd);
    if (!ok) wipe(out);
    return ok;
}

// The first line of a file only its owner may read.
bool read_password_file(const std::string &path, std::string &out, std::string &err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = "cannot read the password file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        close(fd);
        err = "the password file " + path + " may be read by others: it must have mode 0600 "
              "(chmod 600 " + path + ")";
        return false;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) n = 0;
    out.assign(buf, static_cast<size_t>(n));
    explicit_bzero(buf, sizeof buf);
    size_t nl = out.find_first_of("\r\n");
    if (nl != std::string::npos) {
        explicit_bzero(out.data() + nl, out.size() - nl);
        out.resize(nl);
    }
    if (out.empty()) {
        err = "the password file " + path + " is empty";
        return false;
    }
    return true;
}

// The first line a command prints. The command runs through the shell and
// gets no secret in its arguments or environment.
bool run_password_command(const std::string &cmd, std::string &out, std::string &err) {
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        err = "cannot run password_command: " + std::string(strerror(errno));
        return false;
    }
    setvbuf(p, nullptr, _IONBF, 0); // no stdio block holds the answer
    out.clear();
    int c;
    while ((c = fgetc(p)) != EOF && c != '\n') push_secret(out, static_cast<char>(c));
    while (c != EOF) c = fgetc(p);
    int st = pclose(p);
    if (!out.empty() && out.back() == '\r') {
        out.back() = '\0';
        out.pop_back();
    }
    if (st != 0 || out.empty()) {
        wipe(out);
        err = "password_command \"" + cmd + "\" gave no password" +
              (st != 0 ? " (it failed)" : "");
        return false;
    }
    return true;
}

}  // namespace

void take_password_from_environment() {
    const char *env = getenv("DSMPL_PASSWORD");
    if (env && *env) {  // set but empty counts as not set
        g_env_password = env;
        g_have_env_password = true;
        explicit_bzero(const_cast<char *>(env), strlen(env));
    }
    unsetenv("DSMPL_PASSWORD");
}

void wipe_environment_password() { wipe(g_env_password); }

bool prompt_secret(const std::string &question, std::string &out) { return ask(question, out, true); }
bool prompt_line(const std::string &question, std::string &out) { return ask(question, out, false); }

bool have_environment_password() { return g_have_env_password; }

bool password_from_prompt(const SettingsInput &in) {
    return (!in.known_password || in.known_password->empty()) && in.password_file.empty() &&
           !g_have_env_password && in.file.empty() && in.password_command.empty() && have_terminal();
}

bool have_terminal() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void wipe(std::string &s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

bool build_settings(const SettingsInput &in, bool need_password, std::string &json,
                    std::string &err) {
    MutDoc doc;
    bool file_has_password = false;
    if (!in.file.empty()) {
        yyjson_read_err re{};
        yyjson_doc *fd = yyjson_read_file(in.file.c_str(), 0, &k_wiping, &re);
        if (!fd) {
            err = "cannot read the settings file " + in.file + ": " + (re.msg ? re.msg : "unknown");
            return false;
        }
        if (!yyjson_is_obj(yyjson_doc_get_root(fd))) {
            yyjson_doc_free(fd);
            err = "the settings file " + in.file + " does not hold a JSON object";
            return false;
        }
        file_has_password = yyjson_obj_get(yyjson_doc_get_root(fd), "Password") != nullptr;
        doc.d = yyjson_doc_mut_copy(fd, &k_wiping);
        yyjson_doc_free(fd);
    } else {
        doc.d = yyjson_mut_doc_new(&k_wiping);
        if (doc.d) yyjson_mut_doc_set_root(doc.d, yyjson_mut_obj(doc.d));
    }
    if (!doc.d) {
        err = "out of memory";
        return false;
    }
    yyjson_mut_doc *d = doc.d;
    yyjson_mut_val *root = yyjson_mut_doc_get_root(d);

    // The address: a URL wins over host and port, and the flags over the file.
    if (in.url) {
        yyjson_mut_obj_remove_key(root, "URL");
        put_first(d, root, "FullUrl", yyjson_mut_strcpy(d, in.url->c_str()));
    }
    if (in.host || in.port || in.https) {
        if (!in.url) {
            // Host, port and scheme only count without a full URL.
            yyjson_mut_obj_remove_key(root, "FullUrl");
            yyjson_mut_obj_remove_key(root, "URL");
        }
        if (in.host) {
            yyjson_mut_obj_remove_key(root, "ServerUrl");
            yyjson_mut_obj_remove_key(root, "HostName");
            put_first(d, root, "Host", yyjson_mut_strcpy(d, in.host->c_str()));
        }
        if (in.port) {
            yyjson_mut_obj_remove_key(root, "ServerPort");
            put_first(d, root, "Port", yyjson_mut_strcpy(d, in.port->c_str()));
        }
        if (in.https) put_first(d, root, "UseHttps", yyjson_mut_true(d));
    }
    if (in.user) put_first(d, root, "UserName", yyjson_mut_strcpy(d, in.user->c_str()));
    // The one-time code and the device token; a code wins over a token.
    if (!in.otp.empty()) {
        yyjson_mut_obj_remove_key(root, "DeviceId");
        put_first(d, root, "OtpCode", yyjson_mut_strcpy(d, in.otp.c_str()));
    } else if (!in.device_id.empty()) {
        put_first(d, root, "DeviceId", yyjson_mut_strcpy(d, in.device_id.c_str()));
    }
    if (!in.device_name.empty()) put_first(d, root, "DeviceName", yyjson_mut_strcpy(d, in.device_name.c_str()));

    std::string password;
    if (need_password) {
        yyjson_mut_val *u = yyjson_mut_obj_get(root, "UserName");
        std::string user = yyjson_mut_is_str(u) ? yyjson_mut_get_str(u) : "";
        if (in.known_password && !in.known_password->empty()) {
            password = *in.known_password;
            put_first(d, root, "Password", yyjson_mut_strncpy(d, password.data(), password.size()));
        } else if (!in.password_file.empty()) {
            if (!read_password_file(in.password_file, password, err)) return false;
            put_first(d, root, "Password", yyjson_mut_strncpy(d, password.data(), password.size()));
        } else if (g_have_env_password) {
            password = g_env_password;
            put_first(d, root, "Password", yyjson_mut_strncpy(d, password.data(), password.size()));
        } else if (file_has_password) {
            struct stat st {};
            if (stat(in.file.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
                err = "the settings file " + in.file +
                      " holds a Password but others may read it (chmod 600 it, or use DSMPL_PASSWORD)";
                return false;
            }
        } else if (!in.password_command.empty()) {
            if (!run_password_command(in.password_command, password, err)) return false;
            put_first(d, root, "Password", yyjson_mut_strncpy(d, password.data(), password.size()));
        } else if (!user.empty()) {
            // Without a user name the library reports the missing account itself.
            if (!prompt_secret("Password for " + user + ": ", password)) {
                err = "no password: set DSMPL_PASSWORD, use --password-file FILE or run on a terminal";
                return false;
            }
            put_first(d, root, "Password", yyjson_mut_strncpy(d, password.data(), password.size()));
        }
    } else {
        yyjson_mut_obj_remove_key(root, "Password");
    }
    // Kept for the next document of this run, so that nothing is asked twice.
    if (in.known_password && in.known_password->empty() && !password.empty()) *in.known_password = password;
    wipe(password);

    size_t len = 0;
    char *text = yyjson_mut_write_opts(d, 0, &k_wiping, &len, nullptr);
    if (!text) {
        err = "out of memory";
        return false;
    }
    json.assign(text, len);
    wiping_free(nullptr, text);
    return true;
}

}  // namespace dsmpl_cli
