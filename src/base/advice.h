// The commands the agent advises a user to run when it refuses a folder or a file: every one is
// put together here, its paths quoted for the shell, so that it runs as printed in sh, bash and
// zsh whatever the names in it, and a name of another account's cannot add a command of its
// own.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::advice {

// `pattern` with each "{}" replaced by the next of `paths`, each quoted for the shell
// (text::ShellQuoted): "chmod go-w '/home/my home'". nullopt when a path holds anything
// text::Shown escapes (a control or Unicode format character, a byte that is not UTF-8): what is
// shown of it is not its name, and no command typed as printed would name it.
std::optional<std::string> Command(std::string_view pattern,
                                   std::initializer_list<std::string_view> paths);

// "<lead><command><tail>" (Command), or where no command can be given
// "its name holds control characters; <by_hand><tail>" ("remove it by hand"), or "... holds
// Unicode format characters; ..." (U+202E, say), or "... holds bytes that are not UTF-8; ..."
// for a name with neither in it.
std::string Run(std::string_view lead, std::string_view pattern,
                std::initializer_list<std::string_view> paths, std::string_view by_hand,
                std::string_view tail = "");

// "run chmod go-w F" for a folder of the user's that others may write, or
// "its name holds control characters; run chmod go-w on it by hand".
std::string RunChmod(std::string_view folder);

// "run chmod +t F (or chmod go-w F if nobody else needs to write in it)" for a folder of the
// user's that others may write where a sticky bit is all the rule asks of it: the others keep
// writing (a team's folder), and only an entry's owner, or the folder's, may then rename or
// remove what is in it. Or "its name holds control characters; run chmod +t on it by hand (or
// chmod go-w if nobody else needs to write in it)".
std::string RunSticky(std::string_view folder);

// What removing or moving aside the agent's own config.json, or its device.key, costs: the
// note that follows the command.
inline constexpr std::string_view kNewDeviceId =
    " (the device will then need pairing again: a new config.json gets a new device id)";
inline constexpr std::string_view kNewDeviceKey =
    " (the device will then need pairing again: a new device.key is a key the platform does "
    "not know)";

// "remove the link L", L quoted as in a command, or "remove the link L by hand (its name holds
// control characters)" (or "bytes that are not UTF-8"), L shown escaped (text::Shown).
std::string RemoveLink(std::string_view link);

}  // namespace vesk::advice
