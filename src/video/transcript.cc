// Transcript reading and the segments a cut keeps.
#include <algorithm>

#include "base/text.h"
#include "video/video.h"

namespace vesk::video {

Json Cue::ToJson() const {
  Json j = Json::object();
  j["start_sec"] = start_sec;
  j["end_sec"] = end_sec;
  j["text"] = text;
  return j;
}

Json Transcript::ToJson() const {
  Json j = Json::object();
  if (!language.empty()) j["language"] = language;
  Json list = Json::array();
  for (const Cue& c : cues) list.push_back(c.ToJson());
  j["cues"] = std::move(list);
  return j;
}

Json Segment::ToJson() const {
  Json j = Json::object();
  j["start_sec"] = start_sec;
  j["end_sec"] = end_sec;
  return j;
}

// Only the fillers list is set here. FillerSet normalizes these words before they are used, so
// their case and punctuation do not matter.
CutOptions DefaultCutOptions() {
  CutOptions o;
  o.fillers = {"hmm", "hmmm", "uh", "um", "mmm", "erm"};
  return o;
}

namespace {

// The error for a value of the wrong JSON type where an object was expected (the same
// wording as json::Fields uses for members).
Error NotAnObject(std::string_view where, const Json& v) {
  return Error("json: cannot unmarshal " + std::string(json::TypeName(v)) + " into field " +
               std::string(where) + " of type object");
}

}  // namespace

Result<Transcript> ParseWhisperJSON(std::string_view data) {
  auto doc = json::Parse(data);
  if (!doc) return Fail(doc.error());
  Transcript t;
  if (doc->is_null()) return Fail(kErrNoCues);  // decodes to an empty transcript
  if (!doc->is_object()) return Fail(NotAnObject("(root)", *doc));

  json::Fields top(*doc);
  const Json* result = nullptr;
  const Json* items = nullptr;
  // Both members are read in one batch, and their errors are checked together through top.ok(). A
  // pointer left null is treated as an absent part.
  top.Object("result", result);
  top.Array("transcription", items);
  if (!top.ok()) return Fail(top.error());
  if (result) {
    json::Fields rf(*result);
    std::string language;
    rf.String("language", language);
    if (!rf.ok()) return Fail(rf.error());
    t.language = std::string(text::TrimSpace(language));
  }
  if (items) {
    t.cues.reserve(items->size());
    for (const Json& item : *items) {
      Cue cue;
      // A null item still adds a Cue with default values, so cue positions follow the array.
      if (!item.is_null()) {
        if (!item.is_object()) return Fail(NotAnObject("transcription", item));
        json::Fields f(item);
        const Json* offsets = nullptr;
        std::string text;
        f.Object("offsets", offsets);
        f.String("text", text);
        if (!f.ok()) return Fail(f.error());
        if (offsets) {
          json::Fields of(*offsets);
          int64_t from = 0, to = 0;
          of.Int("from", from);
          of.Int("to", to);
          if (!of.ok()) return Fail(of.error());
          // Offsets are whole milliseconds: from 1500 and to 4250 give 1.5 and 4.25 seconds.
          cue.start_sec = static_cast<double>(from) / 1000;
          cue.end_sec = static_cast<double>(to) / 1000;
        }
        cue.text = std::string(text::TrimSpace(text));
      }
      t.cues.push_back(std::move(cue));
    }
  }
  // An array that yields no cues, or a missing one, is an error, just like a null root.
  if (t.cues.empty()) return Fail(kErrNoCues);
  return t;
}

namespace {

// Punctuation removed from the ends of a word: ASCII marks, quotes and brackets, plus en dash, em
// dash and ellipsis. The ASCII hyphen is not in the set.
bool IsStripped(char32_t c) {
  switch (c) {
    case '.':
    case ',':
    case '!':
    case '?':
    case ';':
    case ':':
    case '"':
    case '\'':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case 0x2013:  // en dash
    case 0x2014:  // em dash
    case 0x2026:  // horizontal ellipsis
      return true;
    default:
      return false;
  }
}

// The length of the valid rune that ends `s`, or 0 when its last byte is not the end of
// one.
size_t LastRuneLength(std::string_view s) {
  // Steps back over at most three continuation bytes, then requires that decoding from there ends
  // exactly at the end of s. A single high byte that decodes to U+FFFD with length 1 also returns
  // 0, which stops NormalizeWord's trimming.
  size_t back = 1;
  while (back < 4 && back < s.size() &&
         (static_cast<unsigned char>(s[s.size() - back]) & 0xC0) == 0x80) {
    ++back;
  }
  size_t len = 0;
  char32_t c = text::DecodeRune(s, s.size() - back, &len);
  if (len != back || (c == 0xFFFD && back == 1 && static_cast<unsigned char>(s.back()) >= 0x80)) {
    return 0;
  }
  return len;
}

}  // namespace

std::string NormalizeWord(std::string_view word) {
  // Example: " (Um...) " is trimmed and lowered to (um...). The leading ( is removed, then the )
  // and the three dots from the end, leaving um.
  std::string lower = text::ToLower(text::TrimSpace(word));
  std::string_view s = lower;
  while (!s.empty()) {
    size_t len = 0;
    char32_t c = text::DecodeRune(s, 0, &len);
    if (!IsStripped(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t len = LastRuneLength(s);
    if (len == 0) break;
    size_t n = 0;
    if (!IsStripped(text::DecodeRune(s, s.size() - len, &n))) break;
    s.remove_suffix(len);
  }
  return std::string(s);
}

WordSet FillerSet(const std::vector<std::string>& words) {
  WordSet set;
  for (const std::string& w : words) {
    std::string n = NormalizeWord(w);
    // Words that are only punctuation normalize to empty and are left out.
    if (!n.empty()) set.insert(std::move(n));
  }
  return set;
}

bool IsFillerOnly(std::string_view text, const WordSet& fillers) {
  bool any = false;
  size_t i = 0;
  while (i < text.size()) {
    // Skip a run of white space, then take the word up to the next one.
    size_t len = 0;
    if (text::IsSpace(text::DecodeRune(text, i, &len))) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < text.size() && !text::IsSpace(text::DecodeRune(text, i, &len))) i += len;
    // A word made only of stripped punctuation is ignored, not counted. The text is filler-only
    // when at least one word remains and every such word is in the set, so "Um, uh..." qualifies
    // but an empty or all-punctuation text does not.
    std::string n = NormalizeWord(text.substr(start, i - start));
    if (n.empty()) continue;
    if (!fillers.contains(std::string_view(n))) return false;
    any = true;
  }
  return any;
}

// Expects input sorted by start. A segment joins the last output one when it begins at most gap
// after that one's end, and the end only grows. With gap 0.5, [1, 2] and [2.4, 3] become [1, 3],
// and a segment lying inside another leaves it unchanged.
std::vector<Segment> MergeIntervals(const std::vector<Segment>& segments, double gap) {
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (const Segment& s : segments) {
    if (!out.empty() && s.start_sec - out.back().end_sec <= gap) {
      if (s.end_sec > out.back().end_sec) out.back().end_sec = s.end_sec;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<Segment> BuildKeepSegments(const std::vector<Cue>& cues, const CutOptions& opts) {
  WordSet fillers = FillerSet(opts.fillers);
  std::vector<Segment> candidates;
  candidates.reserve(cues.size());
  for (const Cue& cue : cues) {
    // Negated so that cues with a NaN bound are skipped too.
    if (!(cue.start_sec < cue.end_sec)) continue;
    std::string_view t = text::TrimSpace(cue.text);
    if (opts.drop_empty && t.empty()) continue;
    if (opts.drop_filler_only && !fillers.empty() && IsFillerOnly(t, fillers)) continue;
    candidates.push_back({cue.start_sec, cue.end_sec});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Segment& a, const Segment& b) { return a.start_sec < b.start_sec; });
  // Cues are joined before the length filter, so short cues close together can form one segment
  // long enough to keep.
  std::vector<Segment> joined = MergeIntervals(candidates, opts.merge_gap_sec);
  std::vector<Segment> padded;
  padded.reserve(joined.size());
  for (const Segment& s : joined) {
    if (s.Duration() < opts.min_segment_sec) continue;
    Segment p{s.start_sec - opts.padding_sec, s.end_sec + opts.padding_sec};
    if (p.start_sec < 0) p.start_sec = 0;
    padded.push_back(p);
  }
  // Padding can make neighbours overlap. With padding_sec 0.2, [1, 2] and [2.3, 3] become [0.8,
  // 2.2] and [2.1, 3.2], and this pass joins them into [0.8, 3.2].
  return MergeIntervals(padded, 0);
}

}  // namespace vesk::video
