// Test support: a directory of the test's own under /tmp, removed with
// everything in it when the object goes out of scope.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

class TestDir {
 public:
  TestDir() {
    char tmpl[] = "/tmp/orvane-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "/nonexistent-orvane-test-dir";
  }
  ~TestDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  // The name `name` in the directory.
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& path() const { return dir_; }

  // The names in the directory (not those starting with '.'), sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') found.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  std::string dir_;
};
