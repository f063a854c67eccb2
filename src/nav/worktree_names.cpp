/*
 * Makes alliterative worktree names such as "active-anchor" from 26 word lists, one pair of lists
 * for each letter. randomAlliterativeWorktreeName draws a letter, then an adjective and a noun of
 * that letter, each through randomIndex, which turns random bytes into an evenly spread index. The
 * source of the bytes is a parameter, so a scripted one makes the result predictable; the short
 * overloads use the kernel's. uniqueWorktreeName then adds a number when a name is in use, and
 * localBranchExists can tell whether git already has a branch of that name.
 */
#include "nav/worktree_names.h"

#include <bit>
#include <utility>

#include "core/random.h"
#include "core/subprocess.h"

namespace quillmar::nav {

namespace {

// In these lists the words are lower-case ASCII letters without hyphens and begin with the letter
// of their group. That keeps the names alliterative and leaves the hyphen free as the separator
// between adjective and noun. The position of a word is the index that randomIndex returns, so
// inserting or reordering words changes the name that a scripted source leads to, while appending
// leaves the existing indexes alone.
constexpr std::string_view kAdjectivesA[] = {"able",  "active",   "agile", "airy",    "alert",
                                             "amber", "angled",   "aqua",  "aquatic", "arctic",
                                             "ashen", "athletic", "azure", "afloat",  "awash"};
// The length of a list decides how often a draw is repeated. Fifteen words need 4 bits, so one
// value of sixteen is rejected; a sixteenth word would end the rejections, and a seventeenth would
// need 5 bits and reject 15 values of 32.
constexpr std::string_view kNounsA[] = {"aft",         "alidade",    "amidships",  "anchor",    "anchorline",
                                        "anchorwatch", "anchorwell", "anemometer", "aquaplane", "armada",
                                        "astrolabe",   "azimuth",    "anglerail",  "airscoop",  "autopilot"};
constexpr std::string_view kAdjectivesB[] = {"balanced", "beaming", "billowy",   "blue",    "blustery",
                                             "bold",     "bracing", "breakneck", "breezy",  "bright",
                                             "briny",    "brisk",   "bubbly",    "buoyant", "burnished"};
constexpr std::string_view kNounsB[] = {"backstroke", "bailer",       "ballast", "beacon",   "bilge",
                                        "binnacle",   "boat",         "boom",    "bowline",  "bowsprit",
                                        "breaker",    "breaststroke", "buoy",    "bulkhead", "burgee"};
constexpr std::string_view kAdjectivesC[] = {"calm",   "cerulean", "charted",  "clean", "clear",
                                             "clever", "coiling",  "cobalt",   "cold",  "compact",
                                             "coral",  "crisp",    "cruising", "curly", "cyan"};
constexpr std::string_view kNounsC[] = {"cabin",   "canoe",    "capstan", "catamaran", "centerboard",
                                        "channel", "chart",    "cleat",   "cockpit",   "compass",
                                        "cuddy",   "coxswain", "crew",    "cruiser",   "current"};
constexpr std::string_view kAdjectivesD[] = {"damp",   "dapper", "dark",     "dashing",   "dauntless",
                                             "deep",   "deft",   "dewy",     "dexterous", "direct",
                                             "diving", "double", "drifting", "dusky",     "dynamic"};
constexpr std::string_view kNounsD[] = {"daggerboard", "davit",   "deck",  "depth",    "desalter",
                                        "dinghy",      "dive",    "diver", "dockline", "dory",
                                        "downhaul",    "draught", "drift", "drogue",   "drysuit"};
constexpr std::string_view kAdjectivesE[] = {"eager",   "easy",     "ebbing",  "ebony",    "efficient",
                                             "elastic", "electric", "emerald", "enduring", "energetic",
                                             "even",    "expert",   "express", "extra",    "elegant"};
constexpr std::string_view kNounsE[] = {"ebb",     "echo",    "edge",    "engine",    "ensign",
                                        "estuary", "eyelet",  "earring", "easting",   "ejector",
                                        "elbow",   "endline", "entry",   "equalizer", "escape"};
constexpr std::string_view kAdjectivesF[] = {"fair",     "fast",  "fearless", "flashing", "fleet",
                                             "floating", "fluid", "fluent",   "foamy",    "focused",
                                             "free",     "fresh", "frosty",   "frothy",   "full"};
constexpr std::string_view kNounsF[] = {"fairlead",   "fathom",   "fender",    "ferry",     "fin",
                                        "flipper",    "float",    "floodtide", "foil",      "footrope",
                                        "forecastle", "foredeck", "forestay",  "freestyle", "furl"};
constexpr std::string_view kAdjectivesG[] = {"gallant",    "generous", "glassy", "gleaming", "gliding",
                                             "glimmering", "glossy",   "golden", "graceful", "gradual",
                                             "green",      "gusting",  "guided", "gusty",    "gutsy"};
constexpr std::string_view kNounsG[] = {"gaff",    "galley",    "gangway", "gondola",  "genoa",
                                        "gimbal",  "glide",     "goggles", "grabline", "grapnel",
                                        "grommet", "guardrail", "gunwale", "gybe",     "guyline"};
constexpr std::string_view kAdjectivesH[] = {"handy",  "hardy", "harboring", "hazy",     "headlong",
                                             "hearty", "heavy", "helpful",   "heroic",   "high",
                                             "honed",  "hot",   "hushed",    "hydrated", "hydric"};
constexpr std::string_view kNounsH[] = {"halyard",  "harbor",    "hatch",      "hawse",      "hawser",
                                        "headstay", "helm",      "helmsman",   "hitch",      "horizon",
                                        "hull",     "hydrofoil", "hydrometer", "hydrophone", "hatchway"};
constexpr std::string_view kAdjectivesI[] = {"icy",        "ideal",  "idle",     "illuminated", "immediate",
                                             "imperial",   "indigo", "inshore",  "instant",     "intrepid",
                                             "iridescent", "iron",   "isobaric", "ivory",       "intent"};
constexpr std::string_view kNounsI[] = {"icebreaker", "inboard",  "inlet",     "insignia", "intake",
                                        "isobar",     "isogonic", "isotherm",  "isthmus",  "ivorywake",
                                        "indicator",  "inflator", "interlock", "ironwork", "idler"};
constexpr std::string_view kAdjectivesJ[] = {"jade",  "jaunty",  "jazzy",    "jet",       "jewel",
                                             "jolly", "joyful",  "jubilant", "judicious", "juicy",
                                             "jumbo", "jumping", "just",     "jointed",   "jolting"};
constexpr std::string_view kNounsJ[] = {"jackline", "jackstay", "jacket",   "jammer", "jib",
                                        "jibe",     "jigger",   "jogger",   "joint",  "joystick",
                                        "journey",  "jumpline", "junction", "jury",   "jettison"};
constexpr std::string_view kAdjectivesK[] = {"keen",   "kelpish", "keyed",  "khaki",   "kinetic",
                                             "kingly", "knitted", "knobby", "knotted", "knowing",
                                             "knotty", "kosher",  "kind",   "kitted",  "kraft"};
constexpr std::string_view kNounsK[] = {"kayak",  "keel",      "keelboat", "keelson", "ketch",
                                        "keyway", "kickboard", "kicker",   "knot",    "knuckle",
                                        "knurl",  "kedge",     "kerf",     "kettle",  "kiteline"};
constexpr std::string_view kAdjectivesL[] = {"lacquered", "lapis",   "lateral", "lean",  "level",
                                             "light",     "lilting", "limber",  "lithe", "lively",
                                             "lofty",     "long",    "lucid",   "lucky", "luminous"};
constexpr std::string_view kNounsL[] = {"ladder",    "lanyard",  "latitude",  "launch",   "leadline",
                                        "leeway",    "lifeboat", "lifeline",  "liferaft", "lift",
                                        "lightship", "logbook",  "longitude", "lookout",  "luff"};
constexpr std::string_view kAdjectivesM[] = {"magenta", "marine", "maritime", "mellow", "mint",
                                             "misty",   "mobile", "modest",   "molten", "moonlit",
                                             "mossy",   "motile", "moving",   "muted",  "mystic"};
constexpr std::string_view kNounsM[] = {"mainsail",  "marina", "marker",    "mast",      "masthead",
                                        "meridian",  "mizzen", "mooring",   "motorboat", "mouth",
                                        "multihull", "muster", "mainsheet", "midship",   "monohull"};
constexpr std::string_view kAdjectivesN[] = {"nautical", "naval",  "navy",    "nearshore", "neat",
                                             "neon",     "nimble", "nippy",   "nocturnal", "northern",
                                             "notable",  "novel",  "nuclear", "numbered",  "nutty"};
constexpr std::string_view kNounsN[] = {"nauticalmile", "navigator", "needle",   "netting", "nightwatch",
                                        "nipper",       "nozzle",    "number",   "nut",     "navigation",
                                        "navlight",     "neap",      "northing", "notch",   "navaid"};
constexpr std::string_view kAdjectivesO[] = {"oaken",    "oarred",   "oceanic", "offshore",   "olive",
                                             "onyx",     "open",     "orderly", "outboard",   "outer",
                                             "outgoing", "overcast", "overt",   "overtaking", "oxygenated"};
constexpr std::string_view kNounsO[] = {"oar",      "oarlock",  "odometer", "offing",    "outrigger",
                                        "outboard", "outdrive", "outhaul",  "overboard", "overfall",
                                        "overhang", "oceanway", "oilskin",  "orbit",     "outlook"};
constexpr std::string_view kAdjectivesP[] = {"paddling", "pale",     "pearly",  "peppy",   "playful",
                                             "poised",   "polished", "popping", "precise", "prismatic",
                                             "proud",    "pulsing",  "punchy",  "pure",    "purple"};
// This list has 14 words, against 15 adjectives for the same letter. That is allowed because each
// draw asks the list for its own size; a fixed count of 15 would read past the end here.
constexpr std::string_view kNounsP[] = {"paddle",  "painter", "passage",  "pennant",   "pilot", "plank",  "plunge",
                                        "pontoon", "port",    "porthole", "propeller", "prow",  "pulley", "pump"};
constexpr std::string_view kAdjectivesQ[] = {"qualified", "quality",  "quartz",   "quayside", "quick",
                                             "quickened", "quiet",    "quilted",  "quirky",   "quivering",
                                             "quixotic",  "quotable", "quenched", "questing", "queued"};
constexpr std::string_view kNounsQ[] = {"quadrant",      "quay",     "quayside",  "quarter",   "quarterdeck",
                                        "quartermaster", "quarters", "quickline", "quickstep", "quickturn",
                                        "quiver",        "quoin",    "quorum",    "quest",     "queue"};
constexpr std::string_view kAdjectivesR[] = {"radiant", "rapid",     "ready",    "red",    "refreshing",
                                             "regal",   "resilient", "rhythmic", "rinsed", "rippling",
                                             "robust",  "rolling",   "rosy",     "ruddy",  "rushing"};
constexpr std::string_view kNounsR[] = {"raft", "rail", "reach", "regatta", "rigger", "rigging", "rinse",   "ripple",
                                        "rode", "roll", "rope",  "rowboat", "rowing", "rudder",  "runabout"};
constexpr std::string_view kAdjectivesS[] = {"salty",     "sapphire", "spry",   "sharp",  "shiny",
                                             "silver",    "sleek",    "slick",  "smooth", "snappy",
                                             "sparkling", "splashy",  "steady", "stormy", "swift"};
constexpr std::string_view kNounsS[] = {"sail",       "schooner", "scull",   "sextant",   "sheet",
                                        "sidestroke", "skiff",    "snorkel", "spinnaker", "splash",
                                        "starboard",  "stern",    "stroke",  "swim",      "swimcap"};
// A word may stand in both lists of a letter. "trim" does, so "trim-trim" is a possible name.
constexpr std::string_view kAdjectivesT[] = {"tactical", "taut",      "teal",     "tempered", "tenacious",
                                             "tidal",    "tight",     "tireless", "topaz",    "trim",
                                             "trusty",   "turquoise", "turning",  "twin",     "twinkling"};
constexpr std::string_view kNounsT[] = {"tack",    "telltale", "tender",  "tether",  "thwart",
                                        "tide",    "tiller",   "timer",   "topsail", "topside",
                                        "towline", "transom",  "trawler", "trim",    "turnbuckle"};
constexpr std::string_view kAdjectivesU[] = {"ultramarine", "unbroken", "underwater", "undulant", "unfurled",
                                             "united",      "unmoored", "upright",    "upstream", "urban",
                                             "usable",      "useful",   "utmost",     "utter",    "unwound"};
constexpr std::string_view kNounsU[] = {"underdeck", "underflow", "undertow",  "uniform", "unloader",
                                        "uphaul",    "upstream",  "upwind",    "utility", "ultrasonic",
                                        "umpire",    "unfurl",    "unmooring", "upturn",  "upperdeck"};
constexpr std::string_view kAdjectivesV[] = {"valiant", "vast",      "vaulting", "veering", "velvet",
                                             "verdant", "vermilion", "vertical", "vibrant", "vigorous",
                                             "violet",  "viridian",  "vivid",    "volant",  "voyaging"};
constexpr std::string_view kNounsV[] = {"vang",       "vane",   "vapor", "vector",   "vent",
                                        "ventilator", "vessel", "vest",  "vigil",    "voyage",
                                        "voyager",    "vortex", "valve", "viewline", "vindicator"};
constexpr std::string_view kAdjectivesW[] = {"warm",    "watchful", "wavy",    "weathered", "white",
                                             "wide",    "wild",     "willing", "windy",     "waterproof",
                                             "wakeful", "wise",     "wavecut", "wobbly",    "woven"};
// Also 14 words, so index 13, "wingfoil", is the last one and the drawn values 14 and 15 are
// rejected.
constexpr std::string_view kNounsW[] = {"wake",     "wash",     "waverider",  "waterline", "wave",
                                        "waypoint", "wetsuit",  "wheelhouse", "whistle",   "whitecap",
                                        "winch",    "windlass", "windward",   "wingfoil"};
constexpr std::string_view kAdjectivesX[] = {"xanthic",    "xanthous",    "xenial",       "xeric",     "xerographic",
                                             "xiphoid",    "xtra",        "xylonic",      "xyloid",    "xenodochial",
                                             "xenolithic", "xerothermic", "xanthochroic", "xenogenic", "xenotropic"};
constexpr std::string_view kNounsX[] = {"xaxis",  "xebec", "xenon", "xerarch", "xerophyte", "xiphos", "xmark", "xpost",
                                        "xbrace", "xclip", "xcord", "xdrive",  "xframe",    "xline",  "xrail"};
constexpr std::string_view kAdjectivesY[] = {"yare",     "yawing",   "yellow", "yielding", "young",
                                             "youthful", "yonder",   "yearly", "yeomanly", "yokewise",
                                             "yarely",   "yarnlike", "yawled", "yesty",    "yoked"};
constexpr std::string_view kNounsY[] = {"yacht",   "yard",    "yardarm", "yarn",      "yaw",
                                        "yawl",    "yawline", "yawmark", "yawmeter",  "yawpoint",
                                        "yawrope", "yoke",    "yonder",  "youngster", "yokeplate"};
constexpr std::string_view kAdjectivesZ[] = {"zany",   "zealous", "zesty",   "zinc",     "zippy",
                                             "zircon", "zonal",   "zooming", "zoetic",   "zestful",
                                             "zigzag", "zillion", "zoned",   "zenithal", "zeroed"};
constexpr std::string_view kNounsZ[] = {"zbar",    "zenith",    "zero",       "zigzag",    "zinc",
                                        "zipline", "zipper",    "zone",       "zoning",    "zoom",
                                        "zulu",    "zuluclock", "zuluoffset", "zuluwatch", "zdrive"};

// A scripted source that never gives a value in range would otherwise keep
// the draw going forever; with the kernel's source at least half of all
// draws are accepted, so this bound is never met there.
constexpr int kMaxDraws = 1000;

// Gives core::RandomBytes the shape of a RandomSource, so that the overloads without a source run
// through the same code as those with a scripted one.
core::Status kernelRandom(unsigned char* out, size_t n) { return core::RandomBytes(out, n); }

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes this table
// visible to other files. The array size is fixed at 26, and an entry left out would be filled
// with an empty group, on which randomIndex fails because there is nothing to choose from. A
// group's place in the table is the first index drawn for a name, so 0 is "a" and 25 is "z".
extern const std::array<WorktreeNameGroup, 26> worktreeNameGroups = {
    WorktreeNameGroup{"a", kAdjectivesA, kNounsA}, WorktreeNameGroup{"b", kAdjectivesB, kNounsB},
    WorktreeNameGroup{"c", kAdjectivesC, kNounsC}, WorktreeNameGroup{"d", kAdjectivesD, kNounsD},
    WorktreeNameGroup{"e", kAdjectivesE, kNounsE}, WorktreeNameGroup{"f", kAdjectivesF, kNounsF},
    WorktreeNameGroup{"g", kAdjectivesG, kNounsG}, WorktreeNameGroup{"h", kAdjectivesH, kNounsH},
    WorktreeNameGroup{"i", kAdjectivesI, kNounsI}, WorktreeNameGroup{"j", kAdjectivesJ, kNounsJ},
    WorktreeNameGroup{"k", kAdjectivesK, kNounsK}, WorktreeNameGroup{"l", kAdjectivesL, kNounsL},
    WorktreeNameGroup{"m", kAdjectivesM, kNounsM}, WorktreeNameGroup{"n", kAdjectivesN, kNounsN},
    WorktreeNameGroup{"o", kAdjectivesO, kNounsO}, WorktreeNameGroup{"p", kAdjectivesP, kNounsP},
    WorktreeNameGroup{"q", kAdjectivesQ, kNounsQ}, WorktreeNameGroup{"r", kAdjectivesR, kNounsR},
    WorktreeNameGroup{"s", kAdjectivesS, kNounsS}, WorktreeNameGroup{"t", kAdjectivesT, kNounsT},
    WorktreeNameGroup{"u", kAdjectivesU, kNounsU}, WorktreeNameGroup{"v", kAdjectivesV, kNounsV},
    WorktreeNameGroup{"w", kAdjectivesW, kNounsW}, WorktreeNameGroup{"x", kAdjectivesX, kNounsX},
    WorktreeNameGroup{"y", kAdjectivesY, kNounsY}, WorktreeNameGroup{"z", kAdjectivesZ, kNounsZ},
};

core::Result<int64_t> randomIndex(int64_t n) { return randomIndex(n, kernelRandom); }

// Returns an index from 0 to n - 1, each equally likely if the source's bits are. It draws just
// enough bits to hold n - 1 and draws again when the value is too large. For n = 26 the largest
// index is 25, which needs 5 bits: one byte is read and masked with 31, values 0 to 25 are
// returned, and 26 to 31 cause another draw.
core::Result<int64_t> randomIndex(int64_t n, const RandomSource& source) {
  // This must come before the subtraction below, where n = 0 would turn into the largest uint64_t
  // and be treated as a huge range.
  if (n <= 0) return core::Fail("cannot choose from " + std::to_string(n) + " items");
  const uint64_t max = static_cast<uint64_t>(n - 1);
  // The width is taken from the largest index and not from n. For n = 16 that is 15 and 4 bits, so
  // no draw is rejected; the width of 16 itself is 5 bits, and half of the draws would be lost.
  const int bits = std::bit_width(max);
  if (bits == 0) return 0;  // one item: nothing to draw
  // Rounds up to whole bytes: 4 bits take one byte, and n = 300 with its 9 bits takes two. As n is
  // an int64_t, bits is at most 63, so the result never exceeds the 8 bytes of buf.
  const size_t bytes = static_cast<size_t>(bits + 7) / 8;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case for a full-width mask.
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  unsigned char buf[8];
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    // An error of the source ends the call at once and is passed on as it is; only values out of
    // range are drawn again.
    if (auto s = source(buf, bytes); !s) return core::Fail(s.error());
    uint64_t v = 0;
    // The first byte is the most significant. For n = 300 the bytes 01 2B give 299, which is
    // accepted, and 01 2C give 300, which is not. Scripted sources rely on this order.
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | buf[i];
    v &= mask;
    // A value that is too large is thrown away and not reduced with a remainder, which would
    // favour the low indexes: with 15 items, 0 and 15 would both become 0, making the first word
    // twice as likely as the others.
    if (v <= max) return static_cast<int64_t>(v);
  }
  return core::Fail("random source gave no value below " + std::to_string(n) + " in " + std::to_string(kMaxDraws) +
                    " draws");
}

core::Result<std::string> randomAlliterativeWorktreeName() { return randomAlliterativeWorktreeName(kernelRandom); }

// The order of the draws, letter, adjective, noun, is fixed, and a scripted source has to supply
// its bytes in that order. With the present lists each draw reads one byte: 00 01 03 picks group
// "a", then "active", then "anchor", and gives "active-anchor". A byte whose masked value is out
// of range makes that draw read another one, which shifts the bytes that follow. The first failing
// draw ends the call with its error, and no partial name is returned.
core::Result<std::string> randomAlliterativeWorktreeName(const RandomSource& source) {
  auto g = randomIndex(static_cast<int64_t>(worktreeNameGroups.size()), source);
  if (!g) return core::Fail(g.error());
  // The index comes from the table's own size, so it is in range without a further check.
  const auto& group = worktreeNameGroups[static_cast<size_t>(*g)];
  auto a = randomIndex(static_cast<int64_t>(group.adjectives.size()), source);
  if (!a) return core::Fail(a.error());
  // Letters are equally likely whatever the length of their lists, so a single name from a shorter
  // list comes up slightly more often: 1 in 26 x 210 for "p" against 1 in 26 x 225 for "a".
  auto n = randomIndex(static_cast<int64_t>(group.nouns.size()), source);
  if (!n) return core::Fail(n.error());
  std::string name(group.adjectives[static_cast<size_t>(*a)]);
  name += '-';
  name += group.nouns[static_cast<size_t>(*n)];
  return name;
}

// Returns base itself when it is free, else the first free one of base-2, base-3 and so on. If
// "calm-cove" and "calm-cove-2" are taken, the result is "calm-cove-3". The name is only tested
// and not reserved, so it can still be taken between this call and its use.
std::string uniqueWorktreeName(const std::string& base, const std::function<bool(const std::string&)>& isTaken) {
  if (!isTaken(base)) return base;
  // Counting starts at 2 because the plain base stands for the first. The loop has no limit of its
  // own: isTaken has to answer false for some candidate, and it is called once for each one tried.
  for (uint64_t k = 2;; ++k) {
    std::string candidate = base + "-" + std::to_string(k);
    if (!isTaken(candidate)) return candidate;
  }
}

// True when the git command succeeds. Any error from the run counts as false, whether the branch
// is missing, repoPath is not a repository or git could not be started, so false alone does not
// prove that the name is free.
bool localBranchExists(const core::Context& ctx, const std::string& repoPath, const std::string& branch) {
  // With --verify git takes the ref as a full, exact path. Without it show-ref matches by trailing
  // name parts, and a remote-tracking branch of the same name could match as well. --quiet
  // suppresses the output, as only success or failure is used here.
  core::Command cmd{.path = "git", .args = {"-C", repoPath, "show-ref", "--verify", "--quiet", "refs/heads/" + branch}};
  return core::Run(ctx, std::move(cmd)).err.ok();
}

}  // namespace quillmar::nav
