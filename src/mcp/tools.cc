// The tool table: what a client sees before it calls anything. Names and descriptions
// are fixed texts; the schemas are built afresh on every call.
#include <utility>

#include "mcp/mcp.h"

namespace vesk::mcp {

namespace {

// One property of a tool's input schema: its JSON Schema type and an optional text for the client.
struct Prop {
  const char* name;
  const char* type;         // "string", "number", "boolean" or "array" (of strings)
  const char* description;  // nullptr: none
};

// Builds the "properties" object of an input schema. Each Prop becomes {"type": ...}, plus
// "items": {"type": "string"} for an array and "description" when one is given. For example,
// {"path", "string", nullptr} gives {"path": {"type": "string"}}. Members are collected in a
// std::map, so a repeated name keeps only its last schema.
Json Props(std::initializer_list<Prop> props) {
  std::map<std::string, Json> members;
  for (const Prop& p : props) {
    std::map<std::string, Json> schema;
    schema["type"] = p.type;
    // The type is a C string, so it is compared as text; a pointer comparison with the literal
    // would not be reliable. Every array is declared as an array of strings.
    if (std::string_view(p.type) == "array")
      schema["items"] = json::SortedObject({{"type", "string"}});
    // A null description leaves the member out entirely rather than writing an empty text.
    if (p.description) schema["description"] = p.description;
    members[p.name] = json::SortedObject(schema);
  }
  return json::SortedObject(members);
}

// One row of the tool table. The schema is moved in, so the caller's Json is left in a moved-from
// state.
Json Entry(const char* name, const char* description, Json schema) {
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

}  // namespace

// Wraps a properties object into {"type": "object", "properties": ..., "required": [...]}. The
// names in `required` are not checked against `properties`.
Json Obj(Json properties, const std::vector<std::string>& required) {
  std::map<std::string, Json> s;
  s["type"] = "object";
  // A null properties value still yields an empty object, so clients always find a "properties"
  // member.
  s["properties"] = properties.is_null() ? Json::object() : std::move(properties);
  // With nothing required, the member is left out rather than written as an empty array.
  if (!required.empty()) s["required"] = required;
  return json::SortedObject(s);
}

// The order of the push_back calls below is the order in which clients see the tools. Thirteen
// entries are built on every call; none is cached.
Json Tools() {
  Json list = Json::array();
  // A tool that takes no arguments: an empty properties object and no "required" member.
  list.push_back(
      Entry("vesk_status",
            "Report whether Orvel Vesk is running on this machine and where its sandbox folder is.",
            Obj(Json::object(), {})));
  // "path" is optional. ToolList turns a missing or blank path into ".".
  list.push_back(
      Entry("vesk_fs_list",
            "List files inside the user's Orvel Vesk sandbox folder. Paths are relative to it.",
            Obj(Props({{"path", "string", "Folder to list; '.' means the sandbox root."}}), {})));
  // When max_bytes is absent or not positive, ToolRead falls back to kDefaultReadLimit (1048576
  // bytes).
  list.push_back(Entry("vesk_fs_read",
                       "Read a text file inside the sandbox folder. Requires the user's consent "
                       "in the Orvel Vesk window.",
                       Obj(Props({{"path", "string", nullptr},
                                  {"max_bytes", "number", "Optional cap; defaults to 1 MiB."}}),
                           {"path"})));
  // Both members are required. ToolWrite also rejects a "content" that is not a JSON string, but
  // it accepts an empty one.
  list.push_back(Entry("vesk_fs_write",
                       "Write a text file inside the sandbox folder. Requires the user's consent.",
                       Obj(Props({{"path", "string", nullptr}, {"content", "string", nullptr}}),
                           {"path", "content"})));
  // "argv" is an array of strings. ToolExec keeps only the non-empty string elements and replaces
  // a timeout_sec that is missing or not positive with 60.
  list.push_back(
      Entry("vesk_exec",
            "Run ONE allowed program (argv, never a shell) inside the sandbox. The user's local "
            "policy decides which programs are permitted at all.",
            Obj(Props({{"argv", "array", "Program and arguments, e.g. [ls, -la]."},
                       {"dir", "string", "Working folder, workspace-relative."},
                       {"write_dir", "string", "The only folder the program may write to."},
                       {"timeout_sec", "number", "Defaults to 60."}}),
                {"argv"})));
  // A missing limit reaches the workspace search as 0, because ToolSearch reads it through Num and
  // Trunc.
  list.push_back(Entry(
      "vesk_fs_search",
      "Find a file by NAME inside the sandbox folder. Returns names and sizes, never contents, "
      "so it needs no consent; reading a file stays a separate step.",
      Obj(Props({{"query", "string", "A name or glob, e.g. factura or *.pdf."},
                 {"limit", "number", "Optional cap; defaults to 100, maximum 500."}}),
          {"query"})));
  // Like vesk_status, this tool declares no arguments.
  list.push_back(Entry("vesk_sysinfo",
                       "Report this machine's own load, memory, disk and battery. Read-only "
                       "local counters; unknown values are -1, never a fake zero.",
                       Obj(Json::object(), {})));
  // Takes no arguments. The answer comes from ToolCapabilities.
  list.push_back(Entry(
      "vesk_capabilities",
      "List what this machine can actually do right now \xe2\x80\x94 the engines installed AND "
      "allowed by the user's local policy. Ask this BEFORE requesting work, so you do not ask "
      "for something this machine will refuse.",
      Obj(Json::object(), {})));
  // Three members are required. The rest are optional tuning values and flags whose handling lies
  // outside this table.
  list.push_back(Entry(
      "vesk_video_plan",
      "Plan a video edit \xe2\x80\x94 cut pauses, drop filler words, add transitions and burn "
      "subtitles \xe2\x80\x94 and get back the exact argv. The transcript is read HERE, on this "
      "machine; only timings come back, never the words. Nothing is written and nothing runs.",
      Obj(Props({
              {"source", "string", "Video file, workspace-relative."},
              {"transcript", "string",
               "Path to the transcript (srt or words) used to find filler cues."},
              {"output", "string", "Where the result would be written, workspace-relative."},
              {"fillers", "array",
               "Words to drop, e.g. [hmm, uh]. Defaults to the built-in list for the transcript "
               "language."},
              {"audio_only", "boolean", "Keep audio only (mp3), no video stream."},
              {"detect_silences", "boolean",
               "Probe the audio locally and cut the pauses it finds."},
              {"transition", "string",
               "Visual join between kept pieces: fade, dissolve, ... Applied only when the cuts "
               "leave 2+ pieces."},
              {"transition_sec", "number", "Transition length in seconds."},
              {"merge_gap_sec", "number", "Merge cuts closer than this."},
              {"min_segment_sec", "number", "Drop kept pieces shorter than this."},
              {"padding_sec", "number", "Keep this much around each cut so speech is not clipped."},
              {"min_cue_sec", "number", "Shortest subtitle cue."},
          }),
          {"source", "transcript", "output"})));
  // Only source and output are required. Every edit operation is optional.
  list.push_back(Entry(
      "vesk_image_plan",
      "Plan an image edit (resize, crop, rotate, grayscale, strip metadata) and get back the "
      "exact argv and the engine it would use. The recipe is built here because the engine "
      "differs between ImageMagick 6 and 7 and the operation ORDER decides correctness.",
      Obj(Props({
              {"source", "string", "Image file, workspace-relative."},
              {"output", "string", "Where the result would be written; must differ from source."},
              {"resize", "string", "ImageMagick geometry, e.g. 1920x1080>."},
              {"crop", "string", "ImageMagick geometry, e.g. 800x600+100+50."},
              {"rotate", "number", "Degrees clockwise."},
              {"grayscale", "boolean", "Convert to grayscale."},
              {"strip", "boolean", "Remove EXIF/GPS and other metadata."},
              {"quality", "number", "JPEG/WebP quality, 1-100."},
          }),
          {"source", "output"})));
  // source and output_dir are required. Both model members and the language hint are optional.
  list.push_back(Entry(
      "vesk_transcribe_plan",
      "Plan a speech-to-text job and get back the exact steps. The recipe is built HERE because "
      "it depends on which engine is installed and whether this device may run ffmpeg at all "
      "to extract the audio -- facts a remote caller cannot see. Nothing runs and nothing is "
      "written; run each step through vesk_exec.",
      Obj(Props({
              {"source", "string", "Audio or video file, workspace-relative."},
              {"output_dir", "string", "Folder for the transcript, workspace-relative."},
              {"model", "string",
               "whisper.cpp model; defaults to the first *.bin in the models folder."},
              {"python_model", "string", "Model size for the Python whisper CLI, e.g. small."},
              {"language", "string",
               "Optional hint. Omit and the engine decides; this never assumes a language."},
              {"audio_name", "string", "Name for the extracted WAV when the source is not one."},
          }),
          {"source", "output_dir"})));
  // "output" names the script and "save_as" names the edited image. They are separate paths, and
  // only source and output are required.
  list.push_back(Entry(
      "vesk_photoshop_plan",
      "Build an Adobe ExtendScript recipe for Photoshop and get the script back as text. This "
      "is NOT a remote control: the user opens the script themselves, so they can read it "
      "before anything runs. Write it with vesk_fs_write.",
      Obj(Props({
              {"source", "string", "Image to open, workspace-relative."},
              {"output", "string",
               "Where to write the RECIPE (a .jsx text file); must differ from source."},
              {"save_as", "string",
               "Where the EDITED PICTURE is saved when the recipe runs. Must be an image file and "
               "must differ from both output and source. Default: next to the recipe, suffixed "
               "-edit."},
              {"resize", "string", "1920x1080, 1920x or x1080."},
              {"crop", "string", "800x600+100+50."},
              {"rotate", "number", "Degrees clockwise."},
              {"grayscale", "boolean", "Convert to grayscale."},
          }),
          {"source", "output"})));
  // ToolStat reports a path that does not exist as {"exists": false} with no error flag.
  list.push_back(
      Entry("vesk_fs_stat",
            "Ask whether one path exists inside the sandbox and how big it is, without reading it. "
            "It needs no consent for the same reason vesk_fs_search does not: it returns no "
            "contents. A missing file is an answer, not an error.",
            Obj(Props({{"path", "string", "File or folder, workspace-relative."}}), {"path"})));
  // The list is returned by value, so every caller gets its own copy to change.
  return list;
}

}  // namespace vesk::mcp
