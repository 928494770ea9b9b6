#include "cli/cli.h"

#include <cstring>
#include <ctime>

#include "os/file.h"
#include "base/mem.h"
#include "os/stop.h"
#include "cli/progress.h"
#include "run/selfcheck.h"

namespace {

// What --help prints after CLI_USAGE_LINE.
const char kHelpHead[] =
    "\n"
    "Simulates a ring lattice of coupled phase oscillators and prints the run.\n"
    "The run is seeded from the clock unless a seed is given.\n"
    "\n"
    "  -s, --seed N   seed the run with N (0 to 4294967295), to repeat a run exactly\n"
    "      --strict   end with status 3 when an allocation failed during the run\n"
    "      --check    check this machine against the reference: the math layer on\n"
    "                 every implementation this CPU runs, and a short run; then exit\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "      --quiet    no status line while a run goes (shown only on a terminal),\n"
    "                 no note of the clock's seed or of what a stopped run kept\n"
    "  --             end of the options\n"
    "\n"
    "The run's sizes and lengths (the defaults make the standard run):\n"
    "  --boot-steps N          steps of the paced boot run (default 500); a checkpoint\n"
    "                          after each hundredth step but the last\n"
    "  --extended-steps N      steps after the fold (default 1000)\n"
    "  --instances N           instances of the ring at bring-up, 1 to 8388608 (default 4096)\n"
    "  --slots-per-instance S  slots per instance, the ring's row length (default 4)\n"
    "  --no-fold               no fold: the ring keeps its size\n"
    "\n"
    "Restart (the state is one file, the same on every machine):\n"
    "  --save-state FILE  save the run's whole state in FILE at its end and when a\n"
    "                     signal stops it (after the step under way)\n"
    "  --save-every N     and after every N steps (the run's steps, counted from its start)\n"
    "  --resume FILE      go on with the run saved in FILE, continuing its files: the\n"
    "                     same bytes as a run never stopped (--extended-steps may lengthen it)\n"
    "  --state-info FILE  print what the state in FILE holds and exit\n"
    "\n"
    "Files (each written as FILE.part, which becomes FILE when the run ends, also\n"
    "when it is stopped; a run that fails changes no FILE; one file per option;\n"
    "'-' is refused but by --output):\n";
// The file options' lines (RUN_FILE_OPTIONS) come between the two.
const char kHelpTail[] =
    "\n"
    "Ctrl+C (SIGINT, SIGTERM, SIGHUP, SIGPIPE) stops a run after its current step,\n"
    "with whole files, and ends the program by that signal; a second one ends it\n"
    "at once.\n"
    "\n"
    "Exit status: 0 after a full run, or when --check found all to match; 1 when\n"
    "the lattice cannot be brought up, or when --check found a difference;\n"
    "2 for a bad command line or when standard output or a file cannot be written;\n"
    "3 (with --strict) when the run went on although an allocation failed;\n"
    "128 + N when signal N stopped the run (130 for Ctrl+C; Windows: 0xC000013A).\n";

bool same(const char* a, const char* b) {
  return std::strcmp(a, b) == 0;
}

// A bad command line: the first problem and what caused it.
CliArgs bad(CliProblem problem, const char* culprit, const CliRange* range = nullptr) {
  CliArgs args;
  args.action = CLI_BAD;
  args.problem = problem;
  args.culprit = culprit;
  args.range = range;
  return args;
}

// The size and step options, each with its range and its field.
struct SizeOption {
  const CliRange* range;
  int32_t CliArgs::*field;
  uint32_t given;  // CLI_GIVEN_*
};
constexpr SizeOption kSizeOptions[] = {
    {&CLI_BOOT_STEPS_RANGE, &CliArgs::boot_steps, CLI_GIVEN_BOOT_STEPS},
    {&CLI_EXTENDED_STEPS_RANGE, &CliArgs::extended_steps, CLI_GIVEN_EXTENDED_STEPS},
    {&CLI_INSTANCES_RANGE, &CliArgs::instances, CLI_GIVEN_INSTANCES},
    {&CLI_SLOTS_RANGE, &CliArgs::slots_per_instance, CLI_GIVEN_SLOTS},
    {&RUN_SAVE_EVERY_RANGE, &CliArgs::save_every, 0},
};

// The options that name the state's files.
struct StateOption {
  const char* option;
  const char* CliArgs::*field;
};
constexpr StateOption kStateOptions[] = {
    {"--save-state", &CliArgs::save_state},
    {"--resume", &CliArgs::resume},
    {"--state-info", &CliArgs::state_info},
};

// When argv[*i] is the option `long_name` or `short_name` (null: it has
// none), which take a value: true, with *value the value ("--name=V", "-nV"
// or the next argument, *i then moved onto it) or null when the option is the
// last argument. False for every other argument.
bool option_with_value(int argc, const char* const* argv, int* i, const char* long_name,
                       const char* short_name, const char** value) {
  const char* a = argv[*i];
  const size_t long_len = std::strlen(long_name);
  if (std::strncmp(a, long_name, long_len) == 0 && (a[long_len] == '=' || a[long_len] == '\0')) {
    a += long_len;
    if (*a == '=') {
      *value = a + 1;
      return true;
    }
  } else if (short_name && std::strncmp(a, short_name, std::strlen(short_name)) == 0) {
    a += std::strlen(short_name);
    if (*a != '\0') {
      *value = a;
      return true;
    }
  } else {
    return false;
  }
  *value = *i + 1 < argc ? argv[++*i] : nullptr;
  return true;
}

// The long options' names without their dashes (and those of the file
// options, RUN_FILE_OPTIONS): "-strict" is a slip for "--strict", never "-s"
// with the value "trict".
constexpr const char* kLongNames[] = {"seed",       "strict",     "boot-steps", "extended-steps", "instances",
                                      "slots-per-instance", "no-fold", "check",  "help",       "version",
                                      "save-state", "save-every", "resume",     "state-info", "quiet"};

// Every long option's name without its dashes, the file options' included.
template <typename Fn>
void each_long_name(Fn fn) {
  for (const char* name : kLongNames) fn(name);
  for (const RunFileOption& o : RUN_FILE_OPTIONS) fn(o.option + 2);
}

// The long option that a single-dash argument spells (up to an '='), or null.
const char* long_name_with_one_dash(const char* a) {
  if (a[0] != '-' || a[1] == '-' || a[1] == '\0' || a[2] == '\0') return nullptr;
  const char* end = std::strchr(a, '=');
  const size_t len = end ? static_cast<size_t>(end - a - 1) : std::strlen(a + 1);
  const auto spells = [&](const char* name) {
    return std::strlen(name) == len && std::strncmp(a + 1, name, len) == 0;
  };
  const char* spelled = nullptr;
  each_long_name([&](const char* name) {
    if (!spelled && spells(name)) spelled = name;
  });
  return spelled;
}

// The edit distance between a and b (the insertions, deletions, changes and
// swaps of two neighbours that make one the other), counted up to `limit`:
// limit + 1 for anything farther. Names of at most kNameChars characters;
// the table is on the stack.
constexpr size_t kNameChars = 40;
size_t edit_distance(const char* a, size_t na, const char* b, size_t nb, size_t limit) {
  if (na > kNameChars || nb > kNameChars) return limit + 1;
  size_t d[kNameChars + 1][kNameChars + 1];
  for (size_t i = 0; i <= na; ++i) d[i][0] = i;
  for (size_t j = 0; j <= nb; ++j) d[0][j] = j;
  for (size_t i = 1; i <= na; ++i)
    for (size_t j = 1; j <= nb; ++j) {
      const size_t change = d[i - 1][j - 1] + (a[i - 1] != b[j - 1]);
      size_t best = d[i - 1][j] + 1 < d[i][j - 1] + 1 ? d[i - 1][j] + 1 : d[i][j - 1] + 1;
      if (change < best) best = change;
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] && d[i - 2][j - 2] + 1 < best)
        best = d[i - 2][j - 2] + 1;
      d[i][j] = best;
    }
  return d[na][nb] < limit + 1 ? d[na][nb] : limit + 1;
}


// When argv[*i] is a file option (option_with_value): its place in
// RUN_FILE_OPTIONS, with *value its file. RUN_FILE_COUNT for every other
// argument.
size_t file_option(int argc, const char* const* argv, int* i, const char** value) {
  for (size_t k = 0; k < RUN_FILE_COUNT; ++k)
    if (option_with_value(argc, argv, i, RUN_FILE_OPTIONS[k].option, RUN_FILE_OPTIONS[k].short_option, value))
      return k;
  return RUN_FILE_COUNT;
}

// The file of a file option, or the problem with it. `separate`: the value
// is the argument after the option's own, where an option's look ("-x",
// "--no-fold") is a slip (a forgotten file), never a file; "-" is left to
// the caller (standard output for --output).
CliProblem file_problem(const char* value, bool separate) {
  if (!value || *value == '\0') return CLI_MISSING_FILE;
  if (std::strcmp(value, "-") == 0) return CLI_STDOUT_FILE;
  return separate && value[0] == '-' ? CLI_DASH_FILE : CLI_OK;
}

// A file option whose next argument looks like an option.
CliArgs dash_file(const char* option, const char* value) {
  CliArgs args = bad(CLI_DASH_FILE, value);
  args.option = option;
  return args;
}

}  // namespace

// Invariant: accepts one or more decimal digits (leading zeros allowed) whose
// value lies in [min, max]; the running value is given up as soon as it
// passes max (at most 4294967295), so it never exceeds 4294967295 * 10 + 9,
// which fits 64 bits.
bool cli_parse_number(const char* text, int64_t min, int64_t max, int64_t* value) {
  int64_t v = 0;
  size_t digits = 0;
  for (const char* p = text; *p; ++p, ++digits) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > max) return false;
  }
  if (digits == 0 || v < min) return false;
  *value = v;
  return true;
}

// Invariant: the closest name wins only alone; a tie, or nothing close,
// falls back on the beginning, which must fit a single name too.
const char* cli_suggest(const char* arg) {
  if (std::strncmp(arg, "--", 2) != 0) return nullptr;
  const char* name = arg + 2;
  const char* end = std::strchr(name, '=');
  const size_t len = end ? static_cast<size_t>(end - name) : std::strlen(name);
  if (len == 0) return nullptr;
  const char* closest = nullptr;
  size_t best = 3;
  bool tie = false;
  const char* begun = nullptr;
  bool begins_several = false;
  each_long_name([&](const char* candidate) {
    const size_t n = std::strlen(candidate);
    const size_t limit = n <= 5 ? 1 : 2;
    const size_t d = edit_distance(name, len, candidate, n, limit);
    if (d <= limit) {
      if (d < best) {
        best = d;
        closest = candidate;
        tie = false;
      } else if (d == best && candidate != closest) {
        tie = true;
      }
    }
    if (len < n && std::strncmp(name, candidate, len) == 0) {
      begins_several = begun != nullptr;
      begun = candidate;
    }
  });
  if (closest && !tie) return closest;
  return begun && !begins_several ? begun : nullptr;
}

bool cli_parse_seed(const char* text, uint32_t* seed) {
  int64_t value = 0;
  if (!cli_parse_number(text, 0, UINT32_MAX, &value)) return false;
  *seed = static_cast<uint32_t>(value);
  return true;
}

// Invariant: reads argv left to right and stops at the first problem; reads
// nothing beyond argv[argc - 1]. After "--" only the end of argv is no
// problem.
CliArgs cli_parse(int argc, const char* const* argv) {
  CliArgs args;
  bool help = false, version = false, check = false;
  const char* run_option = nullptr;  // the first option that shapes a run (--check takes none)
  const char* other_option = nullptr;  // the first such but --state-info (which takes none)
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    const int at = i;  // the option's own argument: a value after it moves i
    const char* value = nullptr;
    const SizeOption* size = nullptr;
    if (const char* name = long_name_with_one_dash(a)) {
      CliArgs slip = bad(CLI_UNKNOWN_OPTION, a);
      slip.suggestion = name;
      return slip;
    }
    const bool any_action = same(a, "--") || same(a, "--help") || same(a, "-h") || same(a, "--version") ||
                            same(a, "-V") || same(a, "--check") || same(a, "--quiet");
    if (!run_option && a[0] == '-' && !any_action) run_option = a;
    if (!other_option && a[0] == '-' && !any_action && std::strncmp(a, "--state-info", 12) != 0)
      other_option = a;
    const StateOption* state = nullptr;
    for (const SizeOption& o : kSizeOptions)
      if (!size && option_with_value(argc, argv, &i, o.range->option, nullptr, &value)) size = &o;
    if (size) {
      int64_t v = 0;
      if (!value) return bad(CLI_MISSING_VALUE, a, size->range);
      if (!cli_parse_number(value, size->range->min, size->range->max, &v))
        return bad(CLI_INVALID_VALUE, value, size->range);
      args.*(size->field) = static_cast<int32_t>(v);
      args.given |= size->given;
    } else if ([&] {
                 for (const StateOption& o : kStateOptions)
                   if (!state && option_with_value(argc, argv, &i, o.option, nullptr, &value)) state = &o;
                 return state != nullptr;
               }()) {
      const CliProblem problem = file_problem(value, i != at);
      if (problem == CLI_DASH_FILE) return dash_file(state->option, value);
      if (problem == CLI_MISSING_FILE || (problem == CLI_STDOUT_FILE && state->field == &CliArgs::save_state))
        return bad(problem, state->option);
      args.*(state->field) = value;
    } else if (same(a, "--")) {
      ++i;
      break;
    } else if (same(a, "--help") || same(a, "-h")) {
      help = true;
    } else if (same(a, "--version") || same(a, "-V")) {
      version = true;
    } else if (same(a, "--check")) {
      check = true;
    } else if (same(a, "--strict")) {
      args.strict = true;
    } else if (same(a, "--quiet")) {
      args.quiet = true;
    } else if (same(a, "--no-fold")) {
      args.fold = false;
      args.given |= CLI_GIVEN_NO_FOLD;
    } else if (option_with_value(argc, argv, &i, "--seed", "-s", &value)) {
      if (!value) return bad(CLI_MISSING_SEED, a);
      if (!cli_parse_seed(value, &args.seed)) return bad(CLI_INVALID_SEED, value);
      args.has_seed = true;
    } else if (const size_t k = file_option(argc, argv, &i, &value); k < RUN_FILE_COUNT) {
      const RunFileOption& o = RUN_FILE_OPTIONS[k];
      const CliProblem problem = file_problem(value, i != at);
      const char* written = o.short_option && a[1] != '-' ? o.short_option : o.option;
      if (problem == CLI_STDOUT_FILE && o.dash_is_stdout)
        args.files[k] = nullptr;  // "-": standard output
      else if (problem == CLI_DASH_FILE)
        return dash_file(written, value);
      else if (problem != CLI_OK)
        return bad(problem, written);
      else
        args.files[k] = value;
    } else if (a[0] == '-' && a[1] != '\0') {
      CliArgs unknown = bad(CLI_UNKNOWN_OPTION, a);
      unknown.suggestion = cli_suggest(a);
      return unknown;
    } else {
      return bad(CLI_EXTRA_ARGUMENT, a);
    }
  }
  if (i < argc) return bad(CLI_EXTRA_ARGUMENT, argv[i]);
  // Each value is in its range; what they make together must fit the
  // lattice's 32-bit slot index and step counter (the line names the values).
  if (int64_t{args.instances} * args.slots_per_instance > INT32_MAX)
    args.problem = CLI_RING_TOO_LARGE;
  else if (int64_t{args.boot_steps} + args.extended_steps > INT32_MAX)
    args.problem = CLI_TOO_MANY_STEPS;
  if (args.problem == CLI_OK && check && !help && !version && run_option) {
    args.problem = CLI_CHECK_WITH_OPTION;
    args.culprit = run_option;
  } else if (args.problem == CLI_OK && args.state_info && !help && !version && other_option) {
    args.problem = CLI_INFO_WITH_OPTION;
    args.culprit = other_option;
  } else if (args.problem == CLI_OK && args.save_every != 0 && !args.save_state) {
    args.problem = CLI_EVERY_WITHOUT_STATE;
    args.culprit = "--save-every";
  }
  args.action = args.problem != CLI_OK ? CLI_BAD
                : help                 ? CLI_HELP
                : version              ? CLI_VERSION
                : check                ? CLI_CHECK
                : args.state_info      ? CLI_STATE_INFO
                                       : CLI_RUN;
  return args;
}

// Invariant: the culprit reaches err only through echo_arg, in a buffer on
// the stack (a bad command line allocates nothing).
void cli_print_problem(const CliArgs& args, FILE* err) {
  char shown[ECHO_BYTES];
  echo_arg(args.culprit ? args.culprit : "", shown);
  switch (args.problem) {
    case CLI_UNKNOWN_OPTION:
      if (args.suggestion)
        std::fprintf(err, "orvane: unknown option %s (did you mean '--%s'?)\n", shown, args.suggestion);
      else
        std::fprintf(err, "orvane: unknown option %s\n", shown);
      break;
    case CLI_CHECK_WITH_OPTION:
      std::fprintf(err, "orvane: --check runs its own fixed checks and takes no run option, but got %s\n", shown);
      break;
    case CLI_INFO_WITH_OPTION:
      std::fprintf(err, "orvane: --state-info prints a saved state and takes no other option, but got %s\n", shown);
      break;
    case CLI_EVERY_WITHOUT_STATE:
      std::fprintf(err, "orvane: --save-every needs --save-state FILE, the file to save the state in\n");
      break;
    case CLI_MISSING_SEED:
      std::fprintf(err, "orvane: option %s needs a value\n", shown);
      break;
    case CLI_INVALID_SEED:
      std::fprintf(err, "orvane: invalid seed %s: expected a whole number from 0 to 4294967295\n",
                   shown);
      break;
    case CLI_EXTRA_ARGUMENT:
      std::fprintf(err, "orvane: unexpected argument %s\n", shown);
      break;
    case CLI_MISSING_FILE:
      std::fprintf(err, "orvane: option %s needs a file\n", shown);
      break;
    case CLI_DASH_FILE: {
      // The way to a file of that name, when the name shows as it is
      // (nothing escaped or cut); else the way in general.
      const size_t len = std::strlen(args.culprit);
      const bool whole = std::strlen(shown) == len + 2 && std::strncmp(shown + 1, args.culprit, len) == 0;
      const char* name = whole ? args.culprit : "FILE";
      const char* long_name = args.option;
      for (const RunFileOption& o : RUN_FILE_OPTIONS)
        if (o.short_option && same(args.option, o.short_option)) long_name = o.option;
      std::fprintf(err, "orvane: option %s needs a file, but got %s (for a file of that name write %s=%s or ./%s)\n",
                   args.option, shown, long_name, name, name);
      break;
    }
    case CLI_STDOUT_FILE:
      std::fprintf(err, "orvane: option %s cannot write to '-': standard output carries the report\n",
                   shown);
      break;
    case CLI_MISSING_VALUE:
      std::fprintf(err, "orvane: option %s needs a value\n", shown);
      break;
    case CLI_INVALID_VALUE:
      std::fprintf(err, "orvane: invalid value %s for %s: expected a whole number from %lld to %lld\n", shown,
                   args.range->option, static_cast<long long>(args.range->min),
                   static_cast<long long>(args.range->max));
      break;
    case CLI_RING_TOO_LARGE:
      std::fprintf(err, "orvane: a ring of %d instances of %d slots has %lld slots; at most %d fit the slot index\n",
                   args.instances, args.slots_per_instance,
                   static_cast<long long>(int64_t{args.instances} * args.slots_per_instance), INT32_MAX);
      break;
    case CLI_TOO_MANY_STEPS:
      std::fprintf(err, "orvane: %d boot and %d extended steps make %lld; at most %d fit the step counter\n",
                   args.boot_steps, args.extended_steps,
                   static_cast<long long>(int64_t{args.boot_steps} + args.extended_steps), INT32_MAX);
      break;
    case CLI_OK:
      break;
  }
  std::fputs(CLI_TRY_LINE, err);
  std::fflush(err);
}

void cli_print_help(FILE* out) {
  std::fputs(CLI_USAGE_LINE, out);
  std::fputs(kHelpHead, out);
  for (const RunFileOption& o : RUN_FILE_OPTIONS) std::fputs(o.help, out);
  std::fputs(kHelpTail, out);
}

int cli_run(RunConfig config, CliOutput* out) {
  FILE* err = config.err;
  config.out = out->stream;
  config.out_error = &out->error;
  OrvResult result;
  api_run(config, &result);
  // Two options naming one file is a slip of the command line: the way to
  // the help follows.
  if (result.refused == ORV_BAD_OPTIONS) {
    std::fputs(CLI_TRY_LINE, err);
    std::fflush(err);
  }
  return cli_output_close(out, result.status, err);
}

namespace {

// After a run that a signal stopped: the step it came to and the files it
// kept (each whole, under its own name), the names whole, as echo_name
// shows them (the user goes on to look for them).
void print_stopped(const RunConfig& config, const CliProgress& p, int status, FILE* err) {
  const StopCause cause = stop_cause(config.stop);
  if (cause == STOP_NONE || status != stop_status(cause)) return;
  const long long total = static_cast<long long>(config.boot_steps) + config.extended_steps;
  std::fprintf(err, "orvane: stopped by %s ", stop_name(cause));
  if (!p.started) {
    std::fputs("before the run began; kept: nothing\n", err);
    std::fflush(err);
    return;
  }
  if (p.steps_done == 0)
    std::fprintf(err, "before step 1 of %lld; kept: ", total);
  else
    std::fprintf(err, "after step %lld of %lld; kept: ", static_cast<long long>(p.steps_done), total);
  const char* sep = "";
  for (const RunFileOption& o : RUN_FILE_OPTIONS) {
    if (!(config.*o.path)) continue;
    std::fputs(sep, err);
    echo_name(config.*o.path, err);
    sep = ", ";
  }
  if (config.save_state_path) {
    std::fprintf(err, "%sstate ", sep);
    echo_name(config.save_state_path, err);
    sep = ", ";
  }
  std::fputs(*sep ? "\n" : "the report so far\n", err);
  std::fflush(err);
}

}  // namespace

int cli_main(int argc, const char* const* argv, CliOutput* out, FILE* err, int64_t math) {
  RunConfig owner{};
  owner.math = math;
  return cli_main(argc, argv, out, err, owner);
}

// Invariant: a bad command line is reported before anything is allocated or
// written to `out`; every other path ends in cli_output_close, so a write
// error always ends in status 2 and its one line. --strict's line comes after
// the run's output has been flushed.
int cli_main(int argc, const char* const* argv, CliOutput* out, FILE* err, const RunConfig& owner) {
  const CliArgs args = cli_parse(argc, argv);
  if (args.action == CLI_BAD) {
    cli_print_problem(args, err);
    return CLI_EXIT_USAGE;
  }
  if (args.action == CLI_STATE_INFO) {
    RunStateHead head;
    if (!run_state_read_head(args.state_info, &head, err, "--state-info")) return CLI_EXIT_USAGE;
    run_state_print(head, args.state_info, out->stream);
    return cli_output_close(out, 0, err);
  }
  if (args.action == CLI_RUN) {
    const uint32_t seed =
        args.has_seed ? args.seed : static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
    RunConfig config{seed, nullptr, err};
    for (size_t k = 0; k < RUN_FILE_COUNT; ++k) config.*RUN_FILE_OPTIONS[k].path = args.files[k];
    config.seed_from_clock = !args.has_seed;
    config.strict = args.strict;
    config.boot_steps = args.boot_steps;
    config.extended_steps = args.extended_steps;
    config.instances = args.instances;
    config.slots_per_instance = args.slots_per_instance;
    config.fold = args.fold;
    config.save_state_path = args.save_state;
    config.save_every = args.save_every;
    config.math = owner.math;
    config.clock = owner.clock;
    config.mem_fail = owner.mem_fail;
    config.mem_fail_ctx = owner.mem_fail_ctx;
    config.stats = owner.stats;
    config.stop = stop_signals();  // the program's runs stop on its signals
    // A state is read, and checked whole, before anything else happens.
    RunStateHead head;
    if (args.resume &&
        (!run_state_read_head(args.resume, &head, err, "--resume") || !cli_resume_config(args, head, &config, err)))
      return CLI_EXIT_USAGE;
    CliProgress progress;
    if (!args.quiet) {
      const bool draws = stream_is_terminal(err);
      cli_progress_init(&progress, err, draws, draws && !config.output_path && stream_is_terminal(out->stream),
                        config);
      // A run from the clock can be repeated only by one who learns its seed.
      progress.seed_note = !args.has_seed && !args.resume;
      progress.seed = seed;
      config.progress = cli_progress_hook;
      config.progress_user = &progress;
    }
    stop_install();
    const int status = cli_run(config, out);
    if (!args.quiet) {
      cli_progress_clear(&progress);
      print_stopped(config, progress, status, err);
    }
    return status;
  }
  if (args.action == CLI_CHECK) return cli_output_close(out, run_selfcheck(out->stream, err, owner.math), err);
  if (args.action == CLI_HELP)
    cli_print_help(out->stream);
  else
    std::fputs(CLI_VERSION_LINE, out->stream);
  return cli_output_close(out, 0, err);
}

bool cli_resume_config(const CliArgs& args, const RunStateHead& head, RunConfig* config, FILE* err) {
  const struct {
    bool given;
    const char* option;
    int64_t value, saved;
    bool shorter_only;  // only a value below the saved one conflicts
  } kChecks[] = {
      {args.has_seed, "--seed", args.seed, head.seed, false},
      {(args.given & CLI_GIVEN_BOOT_STEPS) != 0, "--boot-steps", args.boot_steps, head.boot_steps, false},
      {(args.given & CLI_GIVEN_EXTENDED_STEPS) != 0, "--extended-steps", args.extended_steps, head.extended_steps,
       true},
      {(args.given & CLI_GIVEN_INSTANCES) != 0, "--instances", args.instances, head.instances, false},
      {(args.given & CLI_GIVEN_SLOTS) != 0, "--slots-per-instance", args.slots_per_instance,
       head.slots_per_instance, false},
  };
  const auto conflict = [&](const char* option, const char* value) {
    std::fprintf(err, "orvane: %s%s conflicts with the state ", option, value);
    echo_name(args.resume, err);
  };
  for (const auto& c : kChecks) {
    if (!c.given || c.value == c.saved || (c.shorter_only && c.value > c.saved)) continue;
    char value[32];
    std::snprintf(value, sizeof value, " %lld", static_cast<long long>(c.value));
    conflict(c.option, value);
    std::fprintf(err, ", whose run has %s %lld%s\n", c.option, static_cast<long long>(c.saved),
                 c.shorter_only ? ": a resumed run may be lengthened, not shortened" : "");
    std::fflush(err);
    return false;
  }
  if ((args.given & CLI_GIVEN_NO_FOLD) && head.fold) {
    conflict("--no-fold", "");
    std::fputs(", whose run folds\n", err);
    std::fflush(err);
    return false;
  }
  if (int64_t{head.boot_steps} + args.extended_steps > INT32_MAX && (args.given & CLI_GIVEN_EXTENDED_STEPS)) {
    std::fprintf(err, "orvane: %d boot and %d extended steps make %lld; at most %d fit the step counter\n",
                 head.boot_steps, args.extended_steps,
                 static_cast<long long>(int64_t{head.boot_steps} + args.extended_steps), INT32_MAX);
    std::fflush(err);
    return false;
  }
  run_state_config(head, args.resume, config);
  if (args.given & CLI_GIVEN_EXTENDED_STEPS) config->extended_steps = args.extended_steps;
  return true;
}
