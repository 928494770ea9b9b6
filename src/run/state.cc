#include "run/state.h"

#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/hash.h"
#include "base/mem.h"
#include "os/file.h"
#include "os/rtc.h"
#include "report/build_info.h"
#include "report/echo.h"

namespace {

// ---- Writing -----------------------------------------------------------------

// The checksum: FNV-1a 64's step h = (h xor w) * p (base/hash.h) over the
// data taken eight bytes at a time as little-endian 64-bit words, the last
// one padded with zero bytes. A word for a byte keeps FNV-1a's certainty
// that any one changed word (so any one changed byte) changes the result,
// at an eighth of the steps.
uint64_t checksum_words(uint64_t h, const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    h = (h ^ w) * HASH_FNV_PRIME;
  }
  if (i < n) {
    uint64_t w = 0;
    for (size_t k = 0; i + k < n; ++k) w |= uint64_t{p[i + k]} << (8 * k);
    h = (h ^ w) * HASH_FNV_PRIME;
  }
  return h;
}

// The encoder runs twice over the same state: once counting (stream null),
// for the file's size, which its head holds, then writing, with the checksum
// of every byte. The buffer's size is a multiple of 8, so the checksum's
// words never straddle two flushes.
struct Out {
  FILE* stream = nullptr;
  uint64_t bytes = 0;
  uint64_t hash = HASH_FNV_START;
  size_t len = 0;
  unsigned char buf[1 << 16];
};

void flush(Out* o) {
  if (o->len == 0) return;
  o->hash = checksum_words(o->hash, o->buf, o->len);
  std::fwrite(o->buf, 1, o->len, o->stream);
  o->len = 0;
}

void put(Out* o, const void* data, size_t size) {
  o->bytes += size;
  if (!o->stream) return;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (size <= sizeof o->buf - o->len) {
    std::memcpy(o->buf + o->len, p, size);
    o->len += size;
    return;
  }
  while (size > 0) {
    if (o->len == sizeof o->buf) flush(o);
    const size_t n = size < sizeof o->buf - o->len ? size : sizeof o->buf - o->len;
    std::memcpy(o->buf + o->len, p, n);
    o->len += n, p += n, size -= n;
  }
}

void put_u64(Out* o, uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  put(o, b, 8);
}
void put_u32(Out* o, uint32_t v) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  put(o, b, 4);
}
void put_u8(Out* o, uint8_t v) {
  put(o, &v, 1);
}
void put_i32(Out* o, int32_t v) {
  put_u32(o, static_cast<uint32_t>(v));
}
void put_i64(Out* o, int64_t v) {
  put_u64(o, static_cast<uint64_t>(v));
}
void put_f64(Out* o, double v) {
  put_u64(o, std::bit_cast<uint64_t>(v));
}
void put_str(Out* o, const char* s, size_t size) {
  put_u32(o, static_cast<uint32_t>(size));
  put(o, s, size);
}
void put_str(Out* o, const char* s) {
  put_str(o, s, std::strlen(s));
}

// A slot's record, built in place and handed on in one piece.
struct SlotBytes {
  unsigned char b[4 + 2 + 4 + 4 + 8 + 4 + 4 * 8 + 8 + 1 + 4 + 8 * 72 + 3 * 18];
  size_t n = 0;
  void u8(uint8_t v) { b[n++] = v; }
  void le(uint64_t v, int bytes) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(b + n, &v, static_cast<size_t>(bytes));
      n += static_cast<size_t>(bytes);
    } else {
      for (int i = 0; i < bytes; ++i) b[n++] = static_cast<unsigned char>(v >> (8 * i));
    }
  }
  void mp(const MpInt& m) {
    le(m.size, 8);
    u8(m.sign);
    const bool word = m.words && m.size == 1;
    u8(word ? 1 : 0);
    if (word) le(m.words[0], 8);
  }
};

// Mostly a word or two of a slot's mantissa are not zero: the rest are not written.
uint64_t used_words(const Slot& s) {
  uint64_t used = s.mantissa ? s.num_words : 0;
  while (used > 0 && s.mantissa[used - 1] == 0) --used;
  return used;
}

uint64_t mp_bytes(const MpInt& m) {
  return 10 + (m.words && m.size == 1 ? 8 : 0);
}

// `used`: the slot's used_words, found by the counting pass and kept for the
// writing pass, so that each mantissa (mostly zero words, and far from the
// cache) is read once per save.
void put_slot(Out* o, const Slot& s, uint8_t* used_cache = nullptr) {
  uint64_t used = 0;
  if (!used_cache || !o->stream) used = used_words(s);
  if (used_cache && !o->stream) *used_cache = static_cast<uint8_t>(used);
  if (used_cache && o->stream) used = *used_cache;
  if (!o->stream) {  // counting
    o->bytes += 4 + 2 + 4 + 4 + 8 + 4 + 4 * 8 + 8 + 1 + (s.mantissa ? 4 + 8 * used : 0) + mp_bytes(s.words_mp) +
                mp_bytes(s.exponent_mp) + mp_bytes(s.aux_mp);
    return;
  }
  SlotBytes r;
  r.le(s.flags, 4);
  r.le(static_cast<uint16_t>(s.precision_tag), 2);
  r.le(static_cast<uint32_t>(s.bits), 4);
  r.le(static_cast<uint32_t>(s.exp_bits), 4);
  r.le(static_cast<uint64_t>(s.exponent), 8);
  r.le(std::bit_cast<uint32_t>(s.base), 4);
  r.le(std::bit_cast<uint64_t>(s.phi), 8);
  r.le(std::bit_cast<uint64_t>(s.phase_vel), 8);
  r.le(std::bit_cast<uint64_t>(s.w), 8);
  r.le(std::bit_cast<uint64_t>(s.amp_im), 8);
  r.le(s.num_words, 8);
  r.u8(s.mantissa ? 1 : 0);
  if (s.mantissa) {
    r.le(used, 4);
    for (uint64_t i = 0; i < used; ++i) r.le(s.mantissa[i], 8);
  }
  r.mp(s.words_mp);
  r.mp(s.exponent_mp);
  r.mp(s.aux_mp);
  put(o, r.b, r.n);
}

void build_text(char (&text)[RUN_STATE_BUILD_BYTES]) {
  const RunBuild b = run_build();
  std::snprintf(text, sizeof text, "orvane %s (%s, %s, %s %s)", b.version, b.revision, b.compiler, b.os, b.arch);
}

struct SaveView {
  const RunContext* run;
  uint8_t* used;  // a byte per slot index of the made slots (null: found again in each pass)
  const RunPrefix* files;  // RUN_PREFIX_COUNT
  int64_t elapsed_ns;
  const char* json;
  size_t json_size;
  const char* build;
};

void encode(Out* o, const SaveView& v, uint64_t size) {
  const RunContext& run = *v.run;
  const RunConfig& c = run.config;
  put(o, RUN_STATE_MAGIC, sizeof RUN_STATE_MAGIC);
  put_u32(o, RUN_STATE_VERSION);
  put_u64(o, size);
  put_str(o, v.build);
  put_u32(o, c.seed);
  put_u32(o, (c.seed_from_clock ? 1u : 0u) | (c.fold ? 2u : 0u));
  put_i32(o, c.boot_steps);
  put_i32(o, c.extended_steps);
  put_i32(o, c.instances);
  put_i32(o, c.slots_per_instance);
  put_u32(o, static_cast<uint32_t>(run.at.stage));
  put_i32(o, run.at.step);
  put_u32(o, run.sim.rng);
  put_u64(o, run.sim.mem.attempts);
  put_u64(o, run.sim.mem.failures);
  put_u64(o, run.sim.mem.refused);
  put_i64(o, v.elapsed_ns);
  for (int k = 0; k < RUN_PREFIX_COUNT; ++k) {
    const RunPrefix& f = v.files[k];
    put_u8(o, f.written ? 1 : 0);
    put_u64(o, f.bytes);
    put_u64(o, f.hash);
    put_str(o, f.temp_name);
  }
  const Lattice& l = *run.lattice;
  put_i32(o, l.instances);
  put_i32(o, l.slots_per_instance);
  put_i32(o, l.num_chunks);
  put_f64(o, l.omega);
  put_f64(o, l.t);
  put_i32(o, l.consensus_count);
  put_f64(o, l.var);
  put_f64(o, l.order);
  put_f64(o, l.mean_phase);
  put_i64(o, l.start_ns);
  put_i32(o, l.evo);
  put_i32(o, l.locks);
  put_i32(o, l.lock_evo);
  put_f64(o, l.lock_t);
  put_f64(o, l.lock_var);
  for (int32_t k = 0; k < l.num_chunks; ++k) {
    SlotChunk* chunk = l.chunks[k];
    put_u8(o, chunk ? 1 : 0);
    if (!chunk) continue;
    put_i32(o, chunk->made);
    put_u32(o, chunk->made_rng);
    for (int32_t p = 0; p < chunk->made; ++p)
      put_slot(o, *lattice_chunk_record(chunk, p), v.used ? v.used + (int64_t{k} << CHUNK_SHIFT) + p : nullptr);
  }
  put_slot(o, run.phi);
  put_slot(o, run.pi);
  const CheckpointStore* store = run.store;
  put_u8(o, store ? 1 : 0);
  if (store) {
    put_i32(o, store->capacity);
    put_i32(o, store->count);
    for (int32_t i = 0; i < store->count; ++i) {
      const Checkpoint& e = store->entries[i];
      put_i32(o, e.evo);
      put_i64(o, e.timestamp_ns);
      put_f64(o, e.var);
      put_f64(o, e.omega);
      put_f64(o, e.weight);
    }
  }
  put_str(o, v.json ? v.json : "", v.json ? v.json_size : 0);
}

// The report's, the trace's and the phases' tallies and temporary names,
// each file brought to the disk first (a stream only flushed).
bool note_files(RunContext* run, RunPrefix files[RUN_PREFIX_COUNT]) {
  RunSinks* s = &run->sinks;
  const struct {
    RunFile* file;
    const RunTally* tally;
  } kFiles[RUN_PREFIX_COUNT] = {{&s->report, &s->report_tally}, {&s->trace, &s->trace.tally},
                                {&s->phases, &s->phases.tally}};
  if (s->out) std::fflush(s->out);
  for (int k = 0; k < RUN_PREFIX_COUNT; ++k) {
    RunFile* f = kFiles[k].file;
    RunPrefix& p = files[k];
    p = RunPrefix{};
    p.written = k == RUN_PREFIX_REPORT || f->stream;
    p.bytes = kFiles[k].tally->bytes;
    p.hash = kFiles[k].tally->hash;
    if (f->stream && !file_out_prepare(f)) return false;
    if (f->temp_name) std::snprintf(p.temp_name, sizeof p.temp_name, "%s", f->temp_name);
  }
  return true;
}

// ---- Reading -----------------------------------------------------------------

struct In {
  FILE* stream = nullptr;           // or, for the fuzzer, the bytes in memory:
  const unsigned char* mem = nullptr;
  uint64_t pos = 0;                 // bytes read
  uint64_t end = 0;                 // where the checksum begins: nothing is read beyond
  const char* bad = nullptr;        // the first problem
  int error = 0;                    // the read's errno, when it failed
};

bool get(In* in, void* out, size_t size) {
  if (in->bad) return false;
  if (size > in->end - in->pos) {
    in->bad = "a field runs past the end of the data";
    return false;
  }
  if (in->mem) {
    std::memcpy(out, in->mem + in->pos, size);
  } else if (std::fread(out, 1, size, in->stream) != size) {
    in->error = errno != 0 ? errno : EIO;
    in->bad = "cannot be read";
    return false;
  }
  in->pos += size;
  return true;
}

uint64_t get_u64(In* in) {
  unsigned char b[8] = {};
  get(in, b, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}
uint32_t get_u32(In* in) {
  unsigned char b[4] = {};
  get(in, b, 4);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
uint16_t get_u16(In* in) {
  unsigned char b[2] = {};
  get(in, b, 2);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
uint8_t get_u8(In* in) {
  unsigned char b = 0;
  get(in, &b, 1);
  return b;
}
int32_t get_i32(In* in) {
  return static_cast<int32_t>(get_u32(in));
}
int64_t get_i64(In* in) {
  return static_cast<int64_t>(get_u64(in));
}
double get_f64(In* in) {
  return std::bit_cast<double>(get_u64(in));
}
bool get_flag(In* in) {
  const uint8_t v = get_u8(in);
  if (v > 1 && !in->bad) in->bad = "a flag is neither 0 nor 1";
  return v == 1;
}
bool check(In* in, bool ok, const char* what) {
  if (!ok && !in->bad) in->bad = what;
  return ok && !in->bad;
}

// A string into `text` (its NUL added); longer than `capacity` - 1 is damage.
void get_str(In* in, char* text, size_t capacity) {
  const uint32_t size = get_u32(in);
  if (!check(in, size < capacity, "a name is too long")) return;
  get(in, text, size);
  text[in->bad ? 0 : size] = '\0';
  if (!in->bad && std::memchr(text, '\0', size)) in->bad = "a name holds a NUL byte";
}

// A slot as the file holds it, its arrays in the record's own storage.
struct SlotIn {
  Slot slot;
  uint64_t mantissa[72];
  uint64_t mp_words[3];
};

constexpr uint64_t kMaxWords = 71;  // ap_words_for_bits(4544), the most a slot has
constexpr uint64_t kMinSlotBytes = 4 + 2 + 4 + 4 + 8 + 4 + 4 * 8 + 8 + 1 + 3 * 10;

void get_mp(In* in, MpInt* m, uint64_t* word) {
  const uint64_t size = get_u64(in);
  const uint8_t sign = get_u8(in);
  const bool has = get_flag(in);
  if (!check(in, size <= 1 && sign <= 1 && (!has || size == 1), "a slot's small integer is malformed")) return;
  *m = MpInt{nullptr, size, sign};
  if (has) {
    *word = get_u64(in);
    m->words = word;
  }
}

// `empty_ok`: a record that was never made (bits and exp_bits 0), as the
// constants are before the boot run makes them; a slot of the ring always
// has its bounds (exp_bits 1 to 62, which ap_add and the fold rely on).
bool get_slot(In* in, SlotIn* s, bool empty_ok) {
  Slot& r = s->slot;
  r = Slot{};
  r.flags = get_u32(in);
  r.precision_tag = static_cast<int16_t>(get_u16(in));
  r.bits = get_i32(in);
  r.exp_bits = get_i32(in);
  r.exponent = get_i64(in);
  r.base = std::bit_cast<float>(get_u32(in));
  r.phi = get_f64(in);
  r.phase_vel = get_f64(in);
  r.w = get_f64(in);
  r.amp_im = get_f64(in);
  r.num_words = get_u64(in);
  const bool mantissa = get_flag(in);
  const int32_t min_exp = empty_ok ? 0 : 1;
  if (!check(in, r.bits >= min_exp && r.bits <= 4544 && r.exp_bits >= min_exp && r.exp_bits <= 62,
             "a slot's precision is out of range"))
    return false;
  if (!check(in, r.num_words == 0 || r.num_words == ap_words_for_bits(r.bits),
             "a slot's word count does not match its precision"))
    return false;
  if (mantissa) {
    const uint32_t used = get_u32(in);
    if (!check(in, r.num_words >= 1 && used <= r.num_words && r.num_words <= kMaxWords,
               "a slot's mantissa is malformed"))
      return false;
    for (uint32_t i = 0; i < used; ++i) s->mantissa[i] = get_u64(in);
    for (uint64_t i = used; i < r.num_words; ++i) s->mantissa[i] = 0;
    r.mantissa = s->mantissa;
  }
  get_mp(in, &r.words_mp, &s->mp_words[0]);
  get_mp(in, &r.exponent_mp, &s->mp_words[1]);
  get_mp(in, &r.aux_mp, &s->mp_words[2]);
  return !in->bad;
}

// The head, from the start of the data. Everything in it is checked
// against the ranges a run of this program has.
void get_head(In* in, RunStateHead* h) {
  char magic[sizeof RUN_STATE_MAGIC];
  get(in, magic, sizeof magic);
  get_u32(in);  // the version, checked by the caller
  h->size = get_u64(in);
  get_str(in, h->build, sizeof h->build);
  h->seed = get_u32(in);
  const uint32_t flags = get_u32(in);
  check(in, flags <= 3, "unknown flags");
  h->seed_from_clock = (flags & 1) != 0;
  h->fold = (flags & 2) != 0;
  h->boot_steps = get_i32(in);
  h->extended_steps = get_i32(in);
  h->instances = get_i32(in);
  h->slots_per_instance = get_i32(in);
  check(in,
        h->boot_steps >= 0 && h->extended_steps >= 0 &&
            int64_t{h->boot_steps} + h->extended_steps <= INT32_MAX && h->instances >= RUN_INSTANCES_RANGE.min &&
            h->instances <= RUN_INSTANCES_RANGE.max && h->slots_per_instance >= 1 &&
            int64_t{h->instances} * h->slots_per_instance <= INT32_MAX,
        "the run's options are out of range");
  const uint32_t stage = get_u32(in);
  h->at.step = get_i32(in);
  h->at.stage = static_cast<RunStage>(stage <= RUN_STAGE_EXTENDED ? stage : 0);
  check(in,
        (stage == RUN_STAGE_BOOT && h->at.step >= 0 && h->at.step <= h->boot_steps) ||
            (stage == RUN_STAGE_FOLD && h->at.step == 0) ||
            (stage == RUN_STAGE_EXTENDED && h->at.step >= 0 && h->at.step <= h->extended_steps),
        "where the run stands is out of range");
  h->rng = get_u32(in);
  h->attempts = get_u64(in);
  h->failures = get_u64(in);
  h->refused = get_u64(in);
  h->elapsed_ns = get_i64(in);
  // A span of the monotonic clock, which never decreases; the resumed run's
  // record subtracts it from the clock and adds its own time: at most 2^62
  // ns (146 years) keeps both far from the 64-bit bound.
  constexpr int64_t kMaxElapsedNs = int64_t{1} << 62;
  check(in, h->elapsed_ns >= 0 && h->elapsed_ns <= kMaxElapsedNs, "the run's time is out of range");
  for (int k = 0; k < RUN_PREFIX_COUNT; ++k) {
    RunPrefix& f = h->files[k];
    f.written = get_flag(in);
    f.bytes = get_u64(in);
    f.hash = get_u64(in);
    get_str(in, f.temp_name, sizeof f.temp_name);
  }
  check(in, h->files[RUN_PREFIX_REPORT].written, "the report is not recorded");
  h->body = in->pos;
}

// What a run's lattice has at the state's place: its instances (doubled
// once the fold is past, unless the doubled ring would not fit) and the
// chunks of its table.
struct RingShape {
  int32_t instances[2];
  int count;
};
RingShape ring_shape(const RunStateHead& h) {
  RunConfig c{};
  c.instances = h.instances;
  c.slots_per_instance = h.slots_per_instance;
  c.fold = h.fold;
  const bool past_fold = h.at.stage == RUN_STAGE_EXTENDED;
  const bool doubles = past_fold && run_final_slots(c) != int64_t{h.instances} * h.slots_per_instance;
  // A fold whose table could not grow leaves the ring as it was.
  return doubles ? RingShape{{h.instances, 2 * h.instances}, 2} : RingShape{{h.instances, 0}, 1};
}

int32_t chunks_for(int64_t slots) {
  return slots > CHUNK_SLOTS ? static_cast<int32_t>((slots + CHUNK_SLOTS - 1) / CHUNK_SLOTS) : 1;
}

// The run's record nests four deep. The JSON library builds, copies and
// writes a document by recursion, a call per level, so a record nested much
// deeper (a megabyte of "[") would exhaust the stack: the nesting is counted
// first, as the parser's lexer sees it (brackets in strings are text), and
// one beyond kMaxRecordDepth is damage.
constexpr int kMaxRecordDepth = 64;
bool record_depth_ok(const char* text, size_t size) {
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if ((c == '[' || c == '{') && ++depth > kMaxRecordDepth) {
      return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Invariant: nothing is made from a count before it is checked: a chunk's
// slots only when the data left can hold that many slot records.
// Returns RUN_EXIT_OK, RUN_EXIT_WRITE_FAILED (damage: in->bad) or
// RUN_EXIT_NO_LATTICE (memory refused).
int get_body(In* in, RunContext* run, const RunStateHead& h) {
  SimContext* ctx = &run->sim;
  RunConfig shape_config{};
  shape_config.boot_steps = h.boot_steps;
  const int64_t steps_done = run_steps_done(shape_config, h.at);

  const int32_t instances = get_i32(in);
  const int32_t slots_per_instance = get_i32(in);
  const int32_t num_chunks = get_i32(in);
  const RingShape shape = ring_shape(h);
  if (!check(in, slots_per_instance == h.slots_per_instance &&
                     (instances == shape.instances[0] || (shape.count == 2 && instances == shape.instances[1])),
             "the ring's size does not match the run's"))
    return RUN_EXIT_WRITE_FAILED;
  const int64_t n = int64_t{instances} * slots_per_instance;
  if (!check(in, num_chunks == chunks_for(n), "the ring's chunk table does not match its size"))
    return RUN_EXIT_WRITE_FAILED;
  Lattice* l = lattice_init(ctx, h.instances, h.slots_per_instance);
  if (!l) return RUN_EXIT_NO_LATTICE;
  run->lattice = l;
  if (num_chunks != l->num_chunks) {
    auto* table = static_cast<SlotChunk**>(mem_realloc(&ctx->mem, l->chunks, sizeof(SlotChunk*) * size_t(num_chunks)));
    if (!table) return RUN_EXIT_NO_LATTICE;
    for (int32_t c = l->num_chunks; c < num_chunks; ++c) table[c] = nullptr;
    l->chunks = table;
    l->num_chunks = num_chunks;
  }
  l->instances = instances;
  l->omega = get_f64(in);
  l->t = get_f64(in);
  l->consensus_count = get_i32(in);
  l->var = get_f64(in);
  l->order = get_f64(in);
  l->mean_phase = get_f64(in);
  l->start_ns = get_i64(in);
  l->evo = get_i32(in);
  l->locks = get_i32(in);
  l->lock_evo = get_i32(in);
  l->lock_t = get_f64(in);
  l->lock_var = get_f64(in);
  if (!check(in, l->evo == steps_done, "the ring's step count does not match where the run stands") ||
      !check(in, l->consensus_count >= 0 && l->consensus_count <= l->evo && l->locks >= 0 && l->locks <= l->evo &&
                     l->lock_evo >= 0 && l->lock_evo <= l->evo,
             "the ring's counts are out of range"))
    return RUN_EXIT_WRITE_FAILED;

  SlotIn s;
  for (int32_t c = 0; c < num_chunks; ++c) {
    if (!get_flag(in)) {
      if (in->bad) return RUN_EXIT_WRITE_FAILED;
      continue;
    }
    const int32_t made = get_i32(in);
    const uint32_t made_rng = get_u32(in);
    if (!check(in, made >= 0 && made <= CHUNK_SLOTS && uint64_t(made) * kMinSlotBytes <= in->end - in->pos,
               "a chunk's slot count is out of range"))
      return RUN_EXIT_WRITE_FAILED;
    // The chunk and its slots are made as the run made them (the draws of
    // this making are thrown away: the generator is the state's), then each
    // slot takes its values.
    const uint32_t rng = ctx->rng;
    if (!lattice_create_chunk(l, c)) return RUN_EXIT_NO_LATTICE;
    ctx->rng = rng;
    SlotChunk* chunk = l->chunks[c];
    if (!lattice_make_slots(chunk, made)) return RUN_EXIT_NO_LATTICE;
    const uint64_t refused = ctx->mem.refused;
    for (int32_t p = 0; p < made; ++p) {
      if (!get_slot(in, &s, false)) return RUN_EXIT_WRITE_FAILED;
      ap_copy(ctx, lattice_chunk_record(chunk, p), &s.slot);
    }
    if (ctx->mem.refused != refused) return RUN_EXIT_NO_LATTICE;
    chunk->made_rng = made_rng;
  }
  for (Slot* constant : {&run->phi, &run->pi}) {
    if (!get_slot(in, &s, true)) return RUN_EXIT_WRITE_FAILED;
    const uint64_t refused = ctx->mem.refused;
    ap_copy(ctx, constant, &s.slot);
    if (ctx->mem.refused != refused) return RUN_EXIT_NO_LATTICE;
  }
  if (get_flag(in)) {
    const int32_t capacity = get_i32(in);
    const int32_t count = get_i32(in);
    if (!check(in, capacity == CHECKPOINT_CAPACITY && count >= 0 && count <= capacity,
               "the checkpoint store is malformed"))
      return RUN_EXIT_WRITE_FAILED;
    run->store = checkpoint_store_create(ctx, capacity);
    if (!run->store) return RUN_EXIT_NO_LATTICE;
    for (int32_t i = 0; i < count; ++i) {
      Checkpoint& e = run->store->entries[i];
      e.evo = get_i32(in);
      e.timestamp_ns = get_i64(in);
      e.var = get_f64(in);
      e.omega = get_f64(in);
      e.weight = get_f64(in);
    }
    run->store->count = count;
  }
  const uint32_t json_size = get_u32(in);
  if (!check(in, json_size <= in->end - in->pos, "the run record runs past the end of the data"))
    return RUN_EXIT_WRITE_FAILED;
  if (json_size > 0) {
    char* json = static_cast<char*>(std::malloc(json_size));
    if (!json) return RUN_EXIT_NO_LATTICE;
    const bool read = get(in, json, json_size) &&
                      check(in, record_depth_ok(json, json_size), "the run record is nested too deeply");
    // The record only matters to a run that keeps one (a file of --json, a
    // state to save, a program's reader).
    const bool ok = !read || !run->sinks.doc ||
                    run_json_load(&run->sinks, json, json_size, h.elapsed_ns, rtc_now_ns(&ctx->clock));
    std::free(json);
    if (!read) return RUN_EXIT_WRITE_FAILED;
    if (!check(in, ok, "the run record is not a JSON object")) return RUN_EXIT_WRITE_FAILED;
  }
  if (!check(in, in->pos == in->end, "there are bytes after the run record")) return RUN_EXIT_WRITE_FAILED;

  ctx->rng = h.rng;
  // The counts go on from the interrupted run's (the restoring's own are
  // no part of the run).
  ctx->mem.attempts = h.attempts;
  ctx->mem.failures = h.failures;
  ctx->mem.refused = h.refused;
  run->at = h.at;
  return RUN_EXIT_OK;
}

void say(FILE* err, const char* path, const char* format, const char* what) {
  std::fputs("orvane: ", err);
  echo_name(path, err);
  std::fputs(": ", err);
  std::fprintf(err, format, what);
  std::fputs("\n", err);
  std::fflush(err);
}

// The outcome of get_body, said.
int body_status(int status, const In& in, const char* path, FILE* err) {
  if (status == RUN_EXIT_NO_LATTICE) {
    say(err, path, "%s", "not enough memory to restore the run");
  } else if (status != RUN_EXIT_OK) {
    char reason[FILE_ERROR_TEXT_BYTES];
    if (in.error != 0)
      say(err, path, "%s", file_error_text(in.error, reason));
    else
      say(err, path, "corrupted: %s", in.bad ? in.bad : "unreadable");
  }
  return status;
}

}  // namespace

uint64_t run_state_checksum(const unsigned char* data, size_t size) {
  return checksum_words(HASH_FNV_START, data, size);
}

const char* run_stage_name(RunStage stage) {
  switch (stage) {
    case RUN_STAGE_START: return "start";
    case RUN_STAGE_BOOT: return "boot";
    case RUN_STAGE_FOLD: return "fold";
    case RUN_STAGE_EXTENDED: return "extended";
  }
  return "start";
}

bool run_state_save(RunContext* run, const char* path) {
  FILE* err = run->err;
  RunPrefix files[RUN_PREFIX_COUNT];
  const bool noted = note_files(run, files);
  SaveView view{run, nullptr, files, 0, nullptr, 0, nullptr};
  // Made slots lie at indices below the chunks' made counts.
  int64_t slots = 0;
  for (int32_t c = 0; c < run->lattice->num_chunks; ++c)
    if (const SlotChunk* chunk = run->lattice->chunks[c]) slots = (int64_t{c} << CHUNK_SHIFT) + chunk->made;
  view.used = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(slots > 0 ? slots : 1)));
  char build[RUN_STATE_BUILD_BYTES];
  build_text(build);
  view.build = build;
  size_t json_size = 0;
  char* json = run_json_save(&run->sinks, rtc_now_ns(&run->sim.clock), &view.elapsed_ns, &json_size);
  view.json = json;
  view.json_size = json_size;
  if (!noted) {  // a file of the run failed: its own line says so at the end
    std::free(json);
    std::free(view.used);
    return false;
  }
  static_assert(sizeof(Out) < 70000);
  Out* o = static_cast<Out*>(std::malloc(sizeof(Out)));
  RunFile f;
  f.path = path;
  bool ok = o != nullptr;
  if (ok) {
    *o = Out{};
    encode(o, view, 0);
    const uint64_t size = o->bytes + 8;
    ok = file_out_open(&f, false);
    if (ok) {
      *o = Out{};
      o->stream = f.stream;
      encode(o, view, size);
      flush(o);
      put_u64(o, o->hash);  // the checksum, of every byte before it
      o->stream = f.stream;
      std::fwrite(o->buf, 1, o->len, f.stream);
      if (std::ferror(f.stream)) file_out_failed(&f, errno);
      // Named while the temporary file's name is known (when the fault was its own).
      ok = file_out_prepare(&f);
      if (ok) ok = file_out_publish(&f);
    }
  } else {
    f.error = ENOMEM;
  }
  std::free(o);
  std::free(json);
  std::free(view.used);
  if (!ok) {
    run_file_line(err, "--save-state", file_out_culprit(f), f.error != 0 ? f.error : EIO);
    file_out_abandon(&f);
  }
  return ok;
}

bool run_state_check_path(const char* path, const StopFlag* stop, FILE* err) {
  // A state is read back from a regular file only: a pipe would wait for a
  // reader at every save, and a device keeps nothing.
  int64_t size = 0;
  int error = 0;
  if (FILE* existing = file_in_open(path, &size, &error)) {
    std::fclose(existing);
  } else if (error == FILE_ERROR_NOT_REGULAR) {
    run_file_line(err, "--save-state", path, error);
    return false;
  }
  RunFile f;
  f.path = path;
  f.stop = stop;
  const bool ok = file_out_open(&f, false);
  if (!ok && !stop_excuses(stop, f.error)) run_file_line(err, "--save-state", file_out_culprit(f), f.error);
  file_out_abandon(&f);
  return ok;
}

bool run_state_read_head(const char* path, RunStateHead* head, FILE* err, const char* option) {
  *head = RunStateHead{};
  int64_t size = 0;
  int error = 0;
  FILE* stream = file_in_open(path, &size, &error);
  char reason[FILE_ERROR_TEXT_BYTES];
  if (!stream) {
    run_file_line(err, option, path, error, false);
    return false;
  }
  unsigned char start[24] = {};
  const size_t got = std::fread(start, 1, sizeof start, stream);
  bool ok = false;
  if (got < sizeof RUN_STATE_MAGIC || std::memcmp(start, RUN_STATE_MAGIC, sizeof RUN_STATE_MAGIC) != 0) {
    say(err, path, "%s", "not a state file of this program");
  } else if (got < 12) {
    say(err, path, "%s", "truncated: it ends within its head");
  } else if (const uint32_t version = start[8] | start[9] << 8 | start[10] << 16 | uint32_t{start[11]} << 24;
             version != RUN_STATE_VERSION) {
    char what[96];
    std::snprintf(what, sizeof what, "a state of format version %" PRIu32 "; this build reads version %" PRIu32,
                  version, RUN_STATE_VERSION);
    say(err, path, "%s", what);
  } else {
    uint64_t declared = 0;
    for (int i = 7; i >= 0; --i) declared = (declared << 8) | start[12 + i];
    const uint64_t actual = static_cast<uint64_t>(size);
    char what[96];
    if (got < sizeof start || actual < declared) {
      std::snprintf(what, sizeof what, "truncated: %" PRIu64 " of %" PRIu64 " bytes", actual,
                    got < sizeof start ? uint64_t{24} : declared);
      say(err, path, "%s", what);
    } else if (actual > declared || declared < 32) {
      std::snprintf(what, sizeof what, "corrupted: %" PRIu64 " bytes where its head says %" PRIu64, actual, declared);
      say(err, path, "%s", what);
    } else {
      // The checksum, over every byte before it.
      uint64_t hash = HASH_FNV_START;
      unsigned char buf[1 << 16];
      ok = file_in_seek(stream, 0);
      for (uint64_t left = declared - 8; ok && left > 0;) {
        const size_t n = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
        ok = std::fread(buf, 1, n, stream) == n;
        if (ok) hash = checksum_words(hash, buf, n);
        left -= n;
      }
      unsigned char tail[8] = {};
      ok = ok && std::fread(tail, 1, 8, stream) == 8;
      uint64_t stored = 0;
      for (int i = 7; i >= 0; --i) stored = (stored << 8) | tail[i];
      if (!ok) {
        say(err, path, "%s", file_error_text(errno != 0 ? errno : EIO, reason));
      } else if (stored != hash) {
        say(err, path, "%s", "corrupted: its checksum does not match");
        ok = false;
      } else {
        In in;
        in.stream = stream;
        in.end = declared - 8;
        ok = file_in_seek(stream, 0);
        if (ok) get_head(&in, head);
        if (ok && in.bad) {
          body_status(RUN_EXIT_WRITE_FAILED, in, path, err);
          ok = false;
        }
      }
    }
  }
  std::fclose(stream);
  return ok;
}

void run_state_config(const RunStateHead& head, const char* path, RunConfig* config) {
  config->seed = head.seed;
  config->seed_from_clock = head.seed_from_clock;
  config->fold = head.fold;
  config->boot_steps = head.boot_steps;
  config->extended_steps = head.extended_steps;
  config->instances = head.instances;
  config->slots_per_instance = head.slots_per_instance;
  config->resume = &head;
  config->resume_path = path;
}

int run_state_restore(RunContext* run, const RunStateHead& head, const char* path, FILE* err) {
  int64_t size = 0;
  int error = 0;
  FILE* stream = file_in_open(path, &size, &error);
  In in;
  if (!stream) {
    in.error = error;
    return body_status(RUN_EXIT_WRITE_FAILED, in, path, err);
  }
  // The file was checked whole (run_state_read_head); one changed since is
  // read as damaged wherever it no longer fits.
  in.stream = stream;
  in.pos = head.body;
  in.end = head.size - 8;
  int status = static_cast<uint64_t>(size) == head.size && file_in_seek(stream, static_cast<int64_t>(head.body))
                   ? get_body(&in, run, head)
                   : (in.bad = "it changed after it was checked", RUN_EXIT_WRITE_FAILED);
  std::fclose(stream);
  return body_status(status, in, path, err);
}

int run_state_restore_bytes(RunContext* run, const unsigned char* data, size_t size, FILE* err) {
  In in;
  in.mem = data;
  in.end = size >= 8 ? size - 8 : 0;
  RunStateHead head{};
  if (size < 12 || std::memcmp(data, RUN_STATE_MAGIC, sizeof RUN_STATE_MAGIC) != 0) return RUN_EXIT_WRITE_FAILED;
  get_head(&in, &head);
  if (in.bad) return body_status(RUN_EXIT_WRITE_FAILED, in, "(memory)", err);
  return body_status(get_body(&in, run, head), in, "(memory)", err);
}

void run_state_print(const RunStateHead& h, const char* path, FILE* out) {
  std::fputs("state:     ", out);
  echo_name(path, out);
  std::fprintf(out, "\nsize:      %" PRIu64 " bytes, format version %" PRIu32 "\n", h.size, RUN_STATE_VERSION);
  std::fprintf(out, "written by: %s\n", h.build);
  std::fprintf(out, "seed:      %" PRIu32 "%s\n", h.seed, h.seed_from_clock ? " (from the clock)" : "");
  std::fprintf(out, "run:       %d boot steps, %d extended steps, %d instances of %d slots, %s\n", h.boot_steps,
               h.extended_steps, h.instances, h.slots_per_instance, h.fold ? "fold" : "no fold");
  RunConfig c{};
  c.boot_steps = h.boot_steps;
  const int64_t done = run_steps_done(c, h.at);
  const int64_t total = int64_t{h.boot_steps} + h.extended_steps;
  switch (h.at.stage) {
    case RUN_STAGE_BOOT:
      if (h.at.step < h.boot_steps)
        std::fprintf(out, "position:  boot run, before step %d of %d", h.at.step, h.boot_steps);
      else
        std::fprintf(out, "position:  boot run done, before its report");
      break;
    case RUN_STAGE_FOLD:
      std::fprintf(out, "position:  before the fold");
      break;
    case RUN_STAGE_EXTENDED:
      if (h.at.step < h.extended_steps)
        std::fprintf(out, "position:  extended evolution, before step %d of %d", h.at.step, h.extended_steps);
      else
        std::fprintf(out, "position:  every step done, before the end");
      break;
    case RUN_STAGE_START:
      std::fprintf(out, "position:  the start");
      break;
  }
  std::fprintf(out, " (%" PRId64 " of %" PRId64 " steps taken)\n", done, total);
  const char* names[RUN_PREFIX_COUNT] = {"report:    ", "trace:     ", "phases:    "};
  for (int k = 0; k < RUN_PREFIX_COUNT; ++k) {
    const RunPrefix& f = h.files[k];
    std::fputs(names[k], out);
    if (!f.written) {
      std::fputs("not written\n", out);
      continue;
    }
    std::fprintf(out, "%" PRIu64 " bytes", f.bytes);
    if (k == RUN_PREFIX_REPORT && !f.temp_name[0])
      std::fprintf(out, " on standard output (a resumed run's goes on from there: head -c %" PRIu64 " keeps them)",
                   f.bytes);
    if (f.temp_name[0]) {
      std::fputs(" (written as ", out);
      echo_name(f.temp_name, out);
      std::fputs(")", out);
    }
    std::fputs("\n", out);
  }
}
