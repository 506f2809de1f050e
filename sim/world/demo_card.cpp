/*
 * Builds FAT16 card images in memory from a tree of CardNode, which comes from the caller, from a
 * host folder or from fixed demo content. DirReader turns a host folder into such a tree;
 * convert() then checks the names and mirrors the tree as Entry records, fat16_image() picks a
 * cluster size, and Fat16Writer lays out the volume. Entries only point at their nodes, so the
 * tree must stay alive and unchanged until the image is written. Failures come back as false or
 * nullopt, with the reason in the caller's error string.
 */
#include "demo_card.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace sim {

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kMinClusters = 4200;  // FAT16 starts at 4085 clusters
// Clusters are numbered from 2, so the last one is 65525 (0xFFF5), still below the FAT16
// bad-cluster mark 0xFFF7.
constexpr std::uint32_t kMaxClusters = 65524;
constexpr std::size_t kMaxFolderEntries = 65534;  // 65536 with the two dot entries
constexpr std::uint32_t kReserved = 1;
// The division drops any remainder, so kRootEntries has to be a multiple of 16 for the root folder
// to fill whole sectors.
constexpr std::uint32_t kRootSectors = kRootEntries * 32 / kSector;
// Years since 1980 from bit 9, month from bit 5, day in the low bits: 44, 1 and 1 give 0x5821. A
// fixed stamp keeps images of the same content identical.
constexpr std::uint16_t kDate = ((2024 - 1980) << 9) | (1 << 5) | 1;  // 2024-01-01
constexpr std::uint16_t kTime = 12 << 11;                              // 12:00:00
constexpr std::uint8_t kAttrLabel = 0x08, kAttrDir = 0x10, kAttrArchive = 0x20;

// Lower case is refused here, so short_name() raises letters before asking.
bool short_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("$%'-_@~`!(){}^#&", c) != nullptr;
}

// 11 bytes as stored: name blank-padded to 8, extension to 3.
std::string stored_name(const std::string &short_form) {
  // The dot itself is not stored: "MAIN.BIN" becomes "MAIN    BIN".
  auto dot = short_form.find('.');
  std::string base = short_form.substr(0, dot), ext = dot == std::string::npos ? "" : short_form.substr(dot + 1);
  base.resize(8, ' ');
  ext.resize(3, ' ');
  return base + ext;
}

// FAT fields are little-endian; writing byte by byte makes the result independent of the host's
// byte order.
void put16(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t *p, std::uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

// Fills one 32-byte folder entry. Bytes it does not set keep their value, so `e` must point into a
// zeroed buffer, and name11 must hold at least 11 bytes.
void put_entry(std::uint8_t *e, const std::string &name11, std::uint8_t attr, std::uint32_t cluster, std::uint32_t size) {
  std::memcpy(e, name11.data(), 11);
  e[11] = attr;
  put16(e + 14, kTime);
  put16(e + 16, kDate);
  put16(e + 18, kDate);
  put16(e + 22, kTime);
  put16(e + 24, kDate);
  put16(e + 26, cluster);
  put32(e + 28, size);
}

// A node with its stored name and, once placed, its first cluster.
struct Entry {
  // Borrowed from the card tree, not owned.
  const CardNode *node;
  std::string name11;
  std::vector<Entry> children;
  std::uint32_t cluster = 0;
};

// Checks a folder and everything below it before any image is allocated. The root gets one entry
// fewer than its table holds, because the volume label takes the first slot.
bool convert(const CardNode &folder, const std::string &path, bool root, std::vector<Entry> &out, std::string &error) {
  std::size_t limit = root ? kRootEntries - 1 : kMaxFolderEntries;
  if (folder.children.size() > limit) {
    error = "too many files in folder '" + path + "': " + std::to_string(folder.children.size()) + " (at most " +
            std::to_string(limit) + ")";
    return false;
  }
  std::map<std::string, std::string> seen;
  for (const CardNode &child : folder.children) {
    auto sn = short_name(child.name);
    std::string where = path + child.name;
    if (!sn) {
      error = "name '" + where +
              "' does not fit an 8.3 name (at most 8 characters, a dot and 3 more, of A-Z 0-9 $%'-_@~`!(){}^#&)";
      return false;
    }
    // emplace() keeps the earlier name on a clash, so the message can show both: "readme.txt" and
    // "README.TXT" in one folder collide. The map is per folder, so equal names in different
    // folders are fine.
    auto [it, fresh] = seen.emplace(*sn, child.name);
    if (!fresh) {
      error = "names '" + path + it->second + "' and '" + where + "' both become " + *sn;
      return false;
    }
    Entry e{&child, stored_name(*sn), {}, 0};
    if (child.folder && !convert(child, where + "/", false, e.children, error)) return false;
    out.push_back(std::move(e));
  }
  return true;
}

// Rounds up: div_up(1025, 512) is 3, and 0 gives 0.
std::uint64_t div_up(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Must count just as fill_folder() allocates, since allocate() has no bounds check. An empty file
// takes no cluster, a folder at least one for its two dot entries. With 512-byte clusters, 14
// children fill one cluster (16 entries of 32 bytes) and a 15th needs a second.
std::uint64_t clusters_of(const Entry &e, std::uint64_t cluster_bytes) {
  if (!e.node->folder) return div_up(e.node->data.size(), cluster_bytes);
  std::uint64_t n = div_up((e.children.size() + 2) * 32, cluster_bytes);
  for (const Entry &c : e.children) n += clusters_of(c, cluster_bytes);
  return n;
}

class Fat16Writer {
 public:
  Fat16Writer(std::uint32_t csize, std::uint32_t clusters) : csize_(csize) {
    // The table has two reserved entries in front of the clusters: 4200 clusters need 8404 bytes,
    // so 17 sectors.
    fat_sectors_ = static_cast<std::uint32_t>(div_up((clusters + 2) * 2ull, kSector));
    std::uint64_t total = kReserved + 2ull * fat_sectors_ + kRootSectors + std::uint64_t{clusters} * csize;
    image_.assign(total * kSector, 0);
    fat_.assign(clusters + 2, 0);
    // The low byte repeats the media byte 0xF8 of the boot sector; neither of the first two
    // entries stands for a cluster.
    fat_[0] = 0xFFF8;
    fat_[1] = 0xFFFF;
  }

  // Good for one call per writer: the image is moved out at the end and the allocator is not
  // rewound.
  std::vector<std::uint8_t> write(std::vector<Entry> &root) {
    boot_sector();
    std::vector<std::uint8_t> dir(kRootEntries * 32, 0);
    put_entry(dir.data(), "TAVREL     ", kAttrLabel, 0, 0);
    // Starts at byte 32, behind the volume label.
    fill_folder(root, dir, 32);
    std::memcpy(image_.data() + root_offset(), dir.data(), dir.size());
    // Both copies of the table are written after fill_folder(), which is what builds the cluster
    // chains.
    for (std::uint32_t f = 0; f < 2; ++f) {
      std::uint8_t *p = image_.data() + (kReserved + f * fat_sectors_) * kSector;
      for (std::size_t i = 0; i < fat_.size(); ++i) put16(p + 2 * i, fat_[i]);
    }
    return std::move(image_);
  }

 private:
  std::uint64_t cluster_bytes() const { return std::uint64_t{csize_} * kSector; }
  std::uint64_t root_offset() const { return (kReserved + 2ull * fat_sectors_) * kSector; }
  // Cluster 2 lies directly behind the root folder. `c` must be at least 2, or the unsigned
  // subtraction wraps.
  std::uint64_t cluster_offset(std::uint32_t c) const {
    return root_offset() + kRootSectors * kSector + (c - 2) * cluster_bytes();
  }

  void boot_sector() {
    std::uint8_t *b = image_.data();
    std::uint64_t total = image_.size() / kSector;
    const std::uint8_t jump[3] = {0xEB, 0x3C, 0x90};
    std::memcpy(b, jump, 3);
    std::memcpy(b + 3, "TAVREL  ", 8);
    put16(b + 11, kSector);
    b[13] = static_cast<std::uint8_t>(csize_);
    put16(b + 14, kReserved);
    b[16] = 2;
    put16(b + 17, kRootEntries);
    // The 16-bit sector count holds at most 65535; a larger volume leaves it zero and uses the
    // 32-bit field instead.
    if (total < 0x10000)
      put16(b + 19, static_cast<std::uint32_t>(total));
    else
      put32(b + 32, static_cast<std::uint32_t>(total));
    b[21] = 0xF8;
    put16(b + 22, fat_sectors_);
    put16(b + 24, 32);
    put16(b + 26, 64);
    b[36] = 0x80;
    // This signature announces that the serial number, label and type text that follow are
    // present.
    b[38] = 0x29;
    put32(b + 39, 0x7A5E1001);
    std::memcpy(b + 43, "TAVREL     ", 11);
    std::memcpy(b + 54, "FAT16   ", 8);
    put16(b + 510, 0xAA55);
  }

  // Hands out consecutive clusters and chains them: with next_ at 2 and n = 3, entries 2, 3 and 4
  // become 3, 4 and 0xFFFF, and next_ moves to 5. Returns 0, which FAT uses for "no cluster", when
  // n is 0.
  std::uint32_t allocate(std::uint64_t n) {
    if (n == 0) return 0;
    std::uint32_t first = next_;
    for (std::uint32_t i = 0; i < n; ++i) fat_[first + i] = static_cast<std::uint16_t>(i + 1 < n ? first + i + 1 : 0xFFFF);
    next_ += static_cast<std::uint32_t>(n);
    return first;
  }

  // Places the folder's children and writes their entries into `dir` from
  // byte `at` on.
  void fill_folder(std::vector<Entry> &entries, std::vector<std::uint8_t> &dir, std::size_t at) {
    // The first pass places every child of this folder, so the second can descend with each
    // subfolder's cluster already known. The caller copies `dir` into the image once this returns.
    for (Entry &e : entries) {
      const CardNode &n = *e.node;
      if (!n.folder) {
        e.cluster = allocate(div_up(n.data.size(), cluster_bytes()));
        // An empty file has cluster 0, for which cluster_offset() gives no usable position.
        if (!n.data.empty()) std::memcpy(image_.data() + cluster_offset(e.cluster), n.data.data(), n.data.size());
        put_entry(dir.data() + at, e.name11, kAttrArchive, e.cluster, static_cast<std::uint32_t>(n.data.size()));
      } else {
        std::uint64_t n_cl = div_up((e.children.size() + 2) * 32, cluster_bytes());
        e.cluster = allocate(n_cl);
        // FAT records size 0 for a folder; its length follows from its cluster chain.
        put_entry(dir.data() + at, e.name11, kAttrDir, e.cluster, 0);
      }
      at += 32;
    }
    for (Entry &e : entries) {
      if (!e.node->folder) continue;
      // Sized to whole clusters and zeroed, as a zero first byte marks the end of the entries.
      std::vector<std::uint8_t> sub(div_up((e.children.size() + 2) * 32, cluster_bytes()) * cluster_bytes(), 0);
      put_entry(sub.data(), ".          ", kAttrDir, e.cluster, 0);
      put_entry(sub.data() + 32, "..         ", kAttrDir, parent_, 0);
      // Restored after the descent, so the next sibling's ".." names this folder again and not the
      // one just filled.
      std::uint32_t saved = parent_;
      parent_ = e.cluster;
      fill_folder(e.children, sub, 64);
      parent_ = saved;
      // The folder's clusters are consecutive: allocate() hands them out so.
      std::memcpy(image_.data() + cluster_offset(e.cluster), sub.data(), sub.size());
    }
  }

  std::uint32_t csize_, fat_sectors_ = 0;
  std::uint32_t next_ = 2;
  std::uint32_t parent_ = 0;  // cluster of the folder being filled, 0 for the root
  std::vector<std::uint8_t> image_;
  std::vector<std::uint16_t> fat_;
};

namespace fs = std::filesystem;

// Reads a host folder into a card tree. Links are followed only to places
// inside the folder and never round in a loop; the bytes read are counted as
// they are read, so a folder too large for a card is refused before it is
// held in memory. Entries are counted too, a linked folder each time it is
// reached: links that stay inside but fan out (two to the next level at each
// level) would otherwise take time that doubles with every level.
class DirReader {
 public:
  // `root` must be a canonical path, because inside_root() compares it with canonical link
  // targets.
  DirReader(fs::path root, std::uint64_t limit, std::string &error)
      : root_(std::move(root)), limit_(limit), error_(error) {}

  bool read(const fs::path &dir, CardNode &node) {
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    if (ec) return fail("cannot read folder " + dir.string() + ": " + ec.message());
    // A folder reached again through a link is the same folder: its entries
    // are counted again, but not read again.
    if (auto it = done_.find(real); it != done_.end()) {
      // Adds the whole subtree's count, not just one. With two links per level to the level below,
      // the counts run 2, 6, 14, 30 and soon reach the limit, though each folder is read once.
      if (!count(it->second.entries, dir)) return false;
      node.children = it->second.node.children;
      return true;
    }
    const std::uint64_t before = visits_;
    // Pushed before its items are read, so that a link back to this folder or to one around it is
    // recognised as a loop.
    open_.push_back(real);
    const bool ok = read_items(dir, node);
    open_.pop_back();
    // Only a folder read to the end is remembered. The difference leaves out the folder's own
    // entry, which read_items() has counted before calling read().
    if (ok) done_[real] = {node, visits_ - before};
    return ok;
  }

 private:
  bool fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  bool count(std::uint64_t entries, const fs::path &at) {
    visits_ += entries;
    if (visits_ <= kMaxVisits) return true;
    return fail("the card folder holds more than " + std::to_string(kMaxVisits) +
                " files and folders, counting each link every time it is followed (at " + at.string() + ")");
  }

  // Compares path components, not characters, so /a/cards is not taken to be inside /a/card.
  bool inside_root(const fs::path &p) const {
    auto [r, q] = std::mismatch(root_.begin(), root_.end(), p.begin(), p.end());
    return r == root_.end();
  }

  bool read_items(const fs::path &dir, CardNode &node) {
    std::error_code ec;
    std::vector<fs::directory_entry> items;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      items.push_back(*it);
    // A listing that breaks off ends the loop above with `ec` set; without this check, a partial
    // folder would pass as whole.
    if (ec) return fail("cannot read folder " + dir.string() + ": " + ec.message());
    // Host order is arbitrary: sort, so a folder always gives the same card.
    std::sort(items.begin(), items.end(),
              [](const auto &a, const auto &b) { return a.path().filename() < b.path().filename(); });
    for (const auto &item : items) {
      std::string name = item.path().filename().string();
      // Dot names are skipped before the counting and link checks, so a hidden broken link does
      // not fail the card.
      if (name.starts_with(".")) continue;
      if (!count(1, item.path())) return false;
      const fs::path where = item.path();
      if (item.is_symlink(ec)) {
        const fs::path target = fs::canonical(where, ec);
        if (ec) return fail("link " + where.string() + " leads nowhere: " + ec.message());
        if (!inside_root(target)) return fail("link " + where.string() + " leads out of the card folder");
        // open_ holds canonical paths, as does `target`, so the comparison works whatever route
        // led here.
        if (std::find(open_.begin(), open_.end(), target) != open_.end())
          return fail("link " + where.string() + " leads round in a loop");
      }
      CardNode child;
      child.name = name;
      // Follows links, so a linked file or folder goes onto the card as a copy under the link's
      // own name.
      if (fs::is_directory(where, ec)) {
        child.folder = true;
        if (!read(where, child)) return false;
      } else if (fs::is_regular_file(where, ec)) {
        if (!read_file(where, child.data)) return false;
      } else {
        return fail(where.string() + " is neither a file nor a folder");
      }
      node.children.push_back(std::move(child));
    }
    return true;
  }

  bool read_file(const fs::path &path, std::vector<std::uint8_t> &data) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail("cannot read file " + path.string());
    char buf[65536];
    while (f) {
      f.read(buf, sizeof buf);
      // The last read usually comes up short and fails the stream, yet gcount() still tells how
      // many bytes arrived; they are stored before the loop tests the stream.
      const auto n = static_cast<std::size_t>(f.gcount());
      total_ += n;
      // Checked before the block is stored; total_ runs over all files read so far, not just this
      // one.
      if (total_ > limit_)
        return fail("the files in the card folder pass " + std::to_string(limit_ >> 20) + " MiB, the largest card image (at " +
                    path.string() + ")");
      data.insert(data.end(), buf, buf + n);
    }
    // The normal end of a file sets only the eof and fail bits; bad() singles out a real read
    // error.
    if (f.bad()) return fail("cannot read file " + path.string());
    return true;
  }

  fs::path root_;
  std::uint64_t limit_;
  std::string &error_;
  std::vector<fs::path> open_;  // the folders being read, outermost first
  std::uint64_t total_ = 0;
  // More than a FAT16 card's clusters: every folder and every file but an
  // empty one takes at least one.
  static constexpr std::uint64_t kMaxVisits = 65536;
  std::uint64_t visits_ = 0;
  struct Done {
    CardNode node;
    std::uint64_t entries;
  };
  std::map<fs::path, Done> done_;  // folders read whole, by their real path
};

}  // namespace

// Accepts a name only if it fits 8.3 as it is, and never shortens: "readme.txt" gives
// "README.TXT", while "archive.tar.gz", "notes." and a name starting with a dot give nullopt.
std::optional<std::string> short_name(const std::string &name) {
  auto dot = name.find('.');
  std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return std::nullopt;
  if (dot != std::string::npos && ext.empty()) return std::nullopt;
  std::string out;
  for (char c : base + ext) {
    char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (!short_name_char(u)) return std::nullopt;
  }
  for (char &c : base) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (char &c : ext) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return ext.empty() ? base : base + "." + ext;
}

std::optional<std::vector<std::uint8_t>> fat16_image(const CardNode &root, std::string &error) {
  std::vector<Entry> entries;
  if (!convert(root, "/", true, entries, error)) return std::nullopt;
  // The smallest cluster that keeps the cluster count within FAT16's range.
  for (std::uint32_t csize = 1; csize <= 64; csize *= 2) {
    std::uint64_t need = 0;
    // Counted anew for each cluster size, as the rounding of every file and folder changes with
    // it.
    for (const Entry &e : entries) need += clusters_of(e, std::uint64_t{csize} * kSector);
    // Leaves 16 spare clusters and keeps above the FAT16 minimum. The demo card needs 69 clusters
    // of 512 bytes (49 + 1 + 1 for FW, 18 for DEMO.BIN) and is raised to 4200.
    std::uint64_t clusters = std::max<std::uint64_t>(need + 16, kMinClusters);
    // Doubling the cluster size brings the count down: a 40 MiB file needs 81920 clusters of 512
    // bytes, too many, but 40960 of 1024.
    if (clusters > kMaxClusters) continue;
    // The same sum as in the Fat16Writer constructor; the two must stay in step for the size limit
    // to hold.
    std::uint64_t bytes = (kReserved + kRootSectors + 2 * div_up((clusters + 2) * 2, kSector) + clusters * csize) * kSector;
    if (bytes > kMaxCardImageBytes) break;
    return Fat16Writer(csize, static_cast<std::uint32_t>(clusters)).write(entries);
  }
  error = "the folder is too large for a card image (at most " + std::to_string(kMaxCardImageBytes >> 20) + " MiB)";
  return std::nullopt;
}

// Makes a repeatable program-like image: the same size and seed give the same bytes. Sizes that
// are not a multiple of 4 are built from whole words and cut at the end.
std::vector<std::uint8_t> demo_arm_program(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint32_t> words((size + 3) / 4);
  // Exception vectors: each loads the pc from the literal table behind them.
  for (std::size_t i = 0; i < 8 && i < words.size(); ++i) words[i] = 0xE59FF018;
  // Word i + 8 is what vector i loads. The targets run from 0x40 to 0x5C, the first words behind
  // this table.
  for (std::size_t i = 8; i < 16 && i < words.size(); ++i) words[i] = 0x00000040 + static_cast<std::uint32_t>(i - 8) * 4;
  // Reserved vector: makes the eight vector words sum to zero.
  if (words.size() >= 8) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 8; ++i)
      if (i != 5) sum += words[i];
    // Unsigned arithmetic wraps, so the sum is zero modulo 2^32; here the word comes out as
    // 0xB8A06F58. The LPC2000 boot loader takes this sum as the sign of a valid program.
    words[5] = 0u - sum;
  }
  static constexpr std::uint32_t kOps[] = {0xE1A00000, 0xE2800001, 0xE5901000, 0xE5812000,
                                           0xE3A03000, 0xE0844005, 0xE1530004, 0x1AFFFFFC};
  std::uint32_t x = seed;
  for (std::size_t i = 16; i < words.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    // The top three bits pick one of the eight instructions; the mask lets other bits vary only
    // two 4-bit fields, so the rest of the instruction stays as listed.
    words[i] = kOps[x >> 29] | ((x >> 8) & 0x0000F00F);
  }
  std::vector<std::uint8_t> bytes(size);
  // Lowest byte first, as a little-endian ARM stores its words.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return bytes;
}

std::vector<std::uint8_t> demo_card_image() {
  static const char kReadme[] =
      "Tavrel demo card\r\n"
      "\r\n"
      "MAIN.BIN is a robot controller program. Open the robot menu,\r\n"
      "choose \"Flash the robot\", walk into FW and press RIGHT on MAIN.BIN.\r\n";
  CardNode fw{"FW", true, {}, {}};
  fw.children.push_back({"MAIN.BIN", false, demo_arm_program(24 * 1024 + 300, 0x7A5E), {}});
  // The -1 leaves out the string's terminating NUL.
  fw.children.push_back({"README.TXT", false, std::vector<std::uint8_t>(kReadme, kReadme + sizeof kReadme - 1), {}});
  CardNode root{"", true, {}, {}};
  root.children.push_back(std::move(fw));
  root.children.push_back({"DEMO.BIN", false, demo_arm_program(9000, 0xD3E0), {}});
  std::string error;
  return *fat16_image(root, error);  // fixed content: always fits
}

std::optional<std::vector<std::uint8_t>> card_image_from_dir(const std::string &dir, std::string &error,
                                                              std::uint64_t limit) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    error = "cannot build a card from " + dir + ": not a folder";
    return std::nullopt;
  }
  const auto root_path = std::filesystem::canonical(dir, ec);
  if (ec) {
    error = "cannot build a card from " + dir + ": " + ec.message();
    return std::nullopt;
  }
  CardNode root{"", true, {}, {}};
  // Reads through `dir` as given, so messages show the caller's path, while the canonical root
  // serves the link checks. `limit` bounds the file bytes read; fat16_image() checks the finished
  // size separately.
  if (!DirReader(root_path, limit, error).read(dir, root)) return std::nullopt;
  return fat16_image(root, error);
}

}  // namespace sim
