// Where the agent keeps its per-user files, and the settings record `config.json`.
//
// The data directory is $HOME/.orvelvesk (or $TMPDIR/orvelvesk, /tmp/orvelvesk, without
// a home directory); the default workspace is $HOME/OrvelVesk (likewise
// $TMPDIR/OrvelVesk). Both are recomputed from the environment on every call and never
// created here; every other per-user file path is built from Dir(). A relative HOME (or
// TMPDIR) gives relative paths, which EnsureOwnFolder and EnsureDataDir refuse, naming the
// variable: they would name another folder from every folder the agent is started in.
//
// `config.json` holds one JSON object in the record's field order, indented with two
// spaces and without a final newline; "portal_url" is left out when empty and "paused"
// when false. Save writes it to a unique temporary file beside it and renames that into
// place, with mode 0600 every time, so a crash or a concurrent save never leaves a
// half-written settings file behind.
//
// Thread-safety: Config is a plain value. The agent's one live record is shared through
// Shared, whose methods may be called from any thread.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

namespace vesk::config {

// The maker's endpoints. The reserved ".invalid" domain keeps an unconfigured build from
// ever reaching anybody's server.
inline constexpr std::string_view kDefaultGatewayURL = "wss://gateway.orvelvesk.invalid/ws/vesk";
inline constexpr std::string_view kDefaultPortalURL =
    "https://portal.orvelvesk.invalid/apps/connect/";
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8787";
// Gateway URLs of earlier builds, replaced by the default when loaded (compared exactly).
inline constexpr std::array<std::string_view, 2> kLegacyGatewayURLs = {
    "ws://127.0.0.1:8000/ws/vesk",
    "wss://old-gateway.orvelvesk.invalid/ws/vesk",
};
inline constexpr std::string_view kFileName = "config.json";

struct Config {
  std::string device_id;    // "device_id"
  std::string device_name;  // "device_name"
  std::string gateway_url;  // "gateway_url"
  std::string token;        // "token": the device token won by pairing; empty while unpaired
  std::string workspace;    // "workspace"
  std::string listen;       // "listen": the dashboard's host:port
  std::string portal_url;   // "portal_url", left out when empty
  bool paused = false;      // "paused", left out when false

  // Creates Dir() (0700, with parents) and writes the file there.
  Status Save() const;
  // The same in another data directory.
  Status SaveIn(const std::string& dir) const;
  // The same in the data directory held open: the file is written and renamed beneath its
  // descriptor (nothing is created; without a descriptor, as SaveIn of its path).
  Status SaveIn(const HeldDir& dir) const;
  // Sets `paused`, then saves; the flag stays set when the save fails.
  Status SetPaused(bool paused);

  // The file's content.
  std::string Encode() const;
  // Reads a record from the file's content: every key optional, other keys ignored,
  // names matched exactly first and then regardless of case. Not an object: error.
  static Result<Config> Decode(std::string_view content);

  bool operator==(const Config&) const = default;
};

// The data directory.
std::string Dir();
// The workspace used when none is configured.
std::string DefaultWorkspace();
// Dir() joined with "config.json".
std::string Path();

// Makes sure that a folder the agent keeps its files in is this user's own before anything
// in it is read or written. Its path is walked as the kernel resolves it (safe::Walk: every
// folder on the way up to the home folder when it ends there, else from "/", each owned by root
// or the effective user and written by nobody else unless sticky, where an ACL's entries count
// and group write by the user's own private group is nobody else's; every link on the way
// root's or ours); nothing is created below one that fails. A missing folder is then created
// (0700, with missing parents; no inherited default-ACL write passed on); a link of ours that
// leads nowhere yet is named (safe::DanglingLinkRefusal: "create that folder or remove the link"
// only where that folder would be made in a folder of the user's alone) and nothing is made;
// a folder that cannot be made because of HOME names HOME ("HOME (/x) does not exist; create it
// or set HOME to a folder of your own", "... cannot be written by this account; ..."); an
// existing one must be a directory, or a link made by the effective user or root that leads
// to one, owned by the effective user and writable by nobody else. The error names every
// problem found, one a line, each with advice the user can follow where nobody else can
// interfere: "the data directory ~/.orvelvesk belongs to another user (uid 0, root); move it
// aside: mv -T ~/.orvelvesk ~/.orvelvesk.old" (".old.2", ".old.3", ... where that exists; every path
// in a command quoted for the shell, base/advice.h) ("set HOME, or TMPDIR to a folder of your own"
// where the folder that holds it is not the user's alone, and "set HOME to your own home folder"
// below a folder of another account), "the data directory L leads to F, which belongs to
// another user (uid 1001, x); remove the link L" past a link of the user's own, "... can be
// written by other users (mode 0777); run chmod go-w ...", "/home/x is owned by another user
// (uid 1001, x), so the data directory below it is not safe; set HOME to your own home folder",
// "HOME (/root) cannot be entered by this account; set HOME to a folder of your own", "L leads
// to /x/dots, in /x, which this account cannot enter; remove the link L",
// "/srv/grp can be written by group staff (mode 2775), which also holds bob, so ... not safe;
// ask the owner of /srv/grp (uid 0, root) to run chmod go-w /srv/grp, or set HOME to a folder
// of your own". Gives the checked folder's own path (links resolved), for the caller to use
// from then on, so that a link swapped later cannot lead it elsewhere. Nothing in the folder is
// touched.
// With `held`, it gets the checked folder, opened (O_PATH) as the check walked to it, for the
// caller to use in place of the path.
Result<std::string> EnsureOwnFolder(const std::string& path, std::string_view what,
                                    UniqueFd* held = nullptr);
// The same check of a folder that must exist; nothing is created.
Status CheckOwnFolder(const std::string& path, std::string_view what);

// EnsureOwnFolder of the data directory, and then every entry in it and in each folder in
// it (the job records) must be the effective user's own and writable by nobody else, as must
// what a link there leads to, walked from the data directory as the kernel resolves it:
// another account could have left files in it, or kept one of ours open, while it was open to
// others. A link of ours that leads nowhere is judged by the folder it would make its target
// in, which nobody else may write, sticky or not (an editor's lock link leads into the data
// directory itself). The data directory and its folders must have no default ACL that lets
// another account write what is made in them. The error names every problem, one a line, at
// most ten (then "and N more problems"), each ending with what to do:
// "/root/.orvelvesk/config.json belongs to another user (uid 65534, nobody); remove it: rm F
// (the device will then need pairing again: a new config.json gets a new device id)" (that note
// wherever config.json or device.key would be removed), for a file of root's this account can
// read "... replace it with a copy of your own: ..., then check what F holds (...)"
// (safe::EntryAdvice), "F is not a file; remove it: rm F" for a pipe, socket or device, "... can
// be written by other users (mode 0666); replace it: rm -f F.new && (umask
// 077 && cp F F.new) && mv F.new F (...)" for a file (safe::WriteAdvice: the link replaced by a
// copy for a file reached through a link into a folder others may write; "run chmod go-w F"
// for a folder), "... leads to /tmp/x.json, which does not exist yet,
// in /tmp, which can be written by other users (mode 1777); remove the link ...", "F has a
// default ACL that lets user nobody (uid 65534) write what is made in it; run setfacl -k F".
// Gives the data directory's own path, links resolved.
Result<std::string> EnsureDataDir(const std::string& path);
// The same check of a data directory that must exist; nothing is created.
Status CheckDataDir(const std::string& path);

// True when `path` is spelled as the default workspace (DefaultWorkspace(), with HOME or without,
// lexically cleaned): it must be this user's own, as the data directory (EnsureOwnFolder). A
// workspace somebody named elsewhere keeps whatever owner and mode it has, since it may be shared
// on purpose; one spelled another way that leads to the default workspace is recognised by
// HoldFolder from the folder its walk ended on.
bool IsDefaultWorkspace(std::string_view path);

// How config.json keeps the workspace `workspace`: as it is when its name is UTF-8; the default
// workspace (spelled as DefaultWorkspace()) otherwise as the empty text, which is read back as the
// default; none for any other, whose name a JSON text cannot hold (one U+FFFD in place of each
// byte that is not UTF-8 would name another folder).
std::optional<std::string> SavedWorkspace(std::string_view workspace);

// What HoldFolder judges a folder as.
enum class Use {
  kDataDir,    // EnsureDataDir's rule
  kWorkspace,  // the default workspace by EnsureOwnFolder's rule, any other as a named one
};
// A folder judged and opened by the one walk that judged it.
struct HeldFolder {
  std::string path;         // as given, made absolute and clean
  std::string real;         // the folder held: its path, links resolved, as the walk met them
  UniqueFd fd;              // the folder (O_PATH or readable); none when it was not to be made
  bool is_default = false;  // a workspace judged as the default one
};
// The one way the agent, the self-check and the MCP mode come by their data directory and their
// workspace: the path is walked and judged a component at a time, and the folder the walk ends
// on is the one held, never opened by its path again. The data directory is judged as
// EnsureDataDir judges it, the default workspace as EnsureOwnFolder does: a path spelled as the
// default (IsDefaultWorkspace), and any other whose walk ends on the default workspace (the
// folder it held is the one DefaultWorkspace() names, or for a missing end, its folder is the one
// that holds the default and the name is the default's), which is then walked again, as spelled,
// by EnsureOwnFolder's rule, and held as that walk ends.
// A workspace somebody named (with -workspace, in the settings, or to the MCP mode) keeps
// whatever owner and mode its folders have, but every link the walk meets must be root's or the
// effective user's ("W is a link of another user (uid N, name); give the folder itself with
// -workspace"), and a link whose target the workspace is must not lead where another account
// could have made that target first: "W leads to T, which does not exist yet, in F, which can be
// written by other users (mode 1777); remove the link W", "W leads to T, a folder of another
// user (uid N, name) in F, which ...; remove the link W"; a link that leads nowhere is named and
// nothing is made at its target ("W leads to T, which does not exist; create that folder or
// remove the link", where that folder would be made in a folder of the user's alone). What is
// missing of a workspace is made (0700) beneath the folder the walk held (safe::MakeMissing),
// but not under a name holding U+FFFD, the mark of a name in another encoding damaged on the way
// ("the workspace W is not made: its name holds U+FFFD, which stands for a byte that was not
// UTF-8 and was lost on the way; give the folder with -workspace by its own name").
// Without `make` nothing is made or held: the folder is judged as it would be. With
// `problems`, a refusal gives every problem found, one an entry, none left out.
Result<HeldFolder> HoldFolder(const std::string& path, Use use, bool make = true,
                              std::vector<std::string>* problems = nullptr);

// A "workspace" read from config.json in the data directory `dir` must be absolute: a relative
// one would name another folder for every folder the agent is started in. Error: "\"workspace\"
// in D/config.json is relative (W); write an absolute path there, or start with -workspace and
// an absolute path, which overrides it". An empty one (the default workspace) passes.
Status CheckSavedWorkspace(std::string_view workspace, const std::string& dir);

// A fresh record: a new device id, the host name, the default gateway URL, no token,
// the default workspace, "127.0.0.1:8787", the default portal URL, not paused.
Config New();

// Loads the settings at Path(). A missing file is created from New(). Fills an empty
// device id, workspace or listen address in memory; replaces an empty or retired gateway
// URL and an empty portal URL with the defaults and saves after each replacement.
// Errors (read, decode, save) are returned unchanged. When `held` is given, it receives the
// record as the file holds it once Load returns (before the in-memory fills), so a caller
// can tell whether saving the record it went on with would change the file.
Result<Config> Load(Config* held = nullptr);
// The same in another data directory.
Result<Config> LoadFrom(const std::string& dir, Config* held = nullptr);
// The same in the data directory held open: read and saved beneath its descriptor.
Result<Config> LoadFrom(const HeldDir& dir, Config* held = nullptr);

// "vesk-" and 16 lower-case hex digits from the random source; "vesk-dev" when the
// random source fails.
std::string NewDeviceID();
// The system's host name, or "unknown-device".
std::string Hostname();

// The agent's one live record, shared by the start-up, the dashboard's actions and the
// link's callbacks. Reads get a consistent copy; changes are applied and saved under one
// lock, so two saves never interleave and the file always ends up holding the latest
// record. A failed save leaves the change in memory and returns the error.
class Shared {
 public:
  explicit Shared(Config initial, std::string dir = Dir());
  // Saves beneath the data directory held open.
  Shared(Config initial, HeldDir dir);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // A copy of the record as it stands.
  Config Get() const;
  // Applies `change` (which must not call back into this holder) and saves.
  Status Update(const std::function<void(Config&)>& change);
  Status SetPaused(bool paused);
  Status SetToken(std::string token);

  bool paused() const;
  std::string gateway_url() const;
  std::string token() const;
  const std::string& dir() const { return dir_.path; }
  // The data directory as held: the other files in it are opened beneath it too.
  const HeldDir& held_dir() const { return dir_; }

 private:
  const HeldDir dir_;
  mutable std::mutex mu_;
  Config config_;
};

}  // namespace vesk::config
