#include "shared_body_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string FileBytes(const http::BodyFile& file) {
  std::string bytes(file.size(), '\0');
  EXPECT_EQ(pread(file.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

TEST(SharedBodyFiles, CopiedOnTheSecondSightingOfTheSameStorage) {
  http::SharedBodyFiles files;
  auto body = std::make_shared<const std::string>(50000, 'b');
  auto twin = std::make_shared<const std::string>(*body);  // same bytes, other storage
  EXPECT_EQ(files.Find(body), nullptr);
  EXPECT_EQ(files.Find(twin), nullptr);
  std::shared_ptr<const http::BodyFile> file = files.Find(body);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FileBytes(*file), *body);
  EXPECT_EQ(files.Find(body), file);
  // Sealed: the bytes cannot be changed through the descriptor.
  EXPECT_EQ(pwrite(file->fd(), "x", 1, 0), -1);
  // Remembered bodies are bounded: after as many others, a body starts over.
  std::vector<std::shared_ptr<const std::string>> others;
  for (size_t i = 0; i < http::SharedBodyFiles::kRemembered; ++i) {
    others.push_back(std::make_shared<const std::string>(100, 'o'));
    EXPECT_EQ(files.Find(others.back()), nullptr);
  }
  EXPECT_EQ(files.Find(body), nullptr);
  EXPECT_EQ(FileBytes(*file), *body);  // a file still held stays whole
}

}  // namespace
