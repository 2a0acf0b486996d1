/*
 * With a size above 0, keeps one window of the file in buffer_: the bytes from windowStart_ for a
 * length of valid_, with position_ inside the window or exactly at its end. The underlying file
 * stands at the window's end in the read cache and at its start in the write cache, so it must be
 * at offset 0 when a cache is built and must not be moved by others. setPosition is shared and
 * calls leaveCache when a target falls outside the window; readData and writeData move the window
 * along.
 */
#include "storage_io/sequential_file_cache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/numeric/conversion/cast.hpp>

SequentialFileCache::SequentialFileCache(DataAccessInterface& underlying, std::int32_t alignment,
                                         std::uint64_t cacheSize)
    : cacheSize_(cacheSize), alignment_(alignment), underlying_(underlying) {}

std::uint64_t SequentialFileCache::setPosition(std::int64_t offset, std::uint32_t origin) {
  if (cacheSize_ == 0) {
    windowStart_ = position_ = underlying_.setPosition(offset, origin);
    return position_;
  }
  // A negative offset wraps as unsigned and the addition wraps back: position 100 and offset -30
  // give 70. A result below 0 stays huge, lies outside the window and makes numeric_cast throw.
  std::uint64_t target = static_cast<std::uint64_t>(offset);
  if (origin == 1) target += position_;
  if (origin == 2) target += getFileSize();
  if (target != position_ && (target < windowStart_ || target > windowStart_ + valid_)) {
    leaveCache();
    windowStart_ = underlying_.setPosition(boost::numeric_cast<std::int64_t>(target), 0);
  }
  position_ = target;
  return position_;
}

std::uint64_t SequentialFileCache::getPosition() { return cacheSize_ == 0 ? underlying_.getPosition() : position_; }

std::uint64_t SequentialFileCache::getFileSize() {
  // Without a cache nothing is held back: the file knows best.
  if (cacheSize_ == 0) return underlying_.getFileSize();
  if (fileSize_ == kUnknownSize) fileSize_ = underlying_.getFileSize();
  return fileSize_;
}

std::uint64_t SequentialFileCache::getCacheSize() { return buffer_.size(); }

void SequentialFileCache::leaveCache() { valid_ = 0; }

SequentialFileReadCache::SequentialFileReadCache(DataAccessInterface& underlying, std::int32_t alignment,
                                                 std::uint64_t cacheSize, std::uint32_t keptPercent,
                                                 std::uint64_t fileSize)
    : SequentialFileCache(underlying, alignment, cacheSize) {
  fileSize_ = fileSize;
  const std::uint64_t step = alignment > 0 ? static_cast<std::uint64_t>(alignment) : 1;
  // 25 % of 1024 keeps 256; 1 % of 2048 is 20 and becomes 0 at an alignment of 512. 100 % of 1024
  // at an alignment of 64 is cut to 960, so 64 bytes remain to read ahead.
  std::uint64_t kept = keptPercent * cacheSize / 100;
  kept -= kept % step;
  // A tail as large as the window would leave no room to read ahead.
  if (kept >= cacheSize && cacheSize > 0) kept = (cacheSize - 1) / step * step;
  keptTail_.resize(boost::numeric_cast<std::size_t>(kept));
}

std::uint64_t SequentialFileReadCache::readData(void* buffer, std::uint64_t length) {
  if (cacheSize_ == 0) return underlying_.readData(buffer, length);
  buffer_.resize(boost::numeric_cast<std::uint32_t>(cacheSize_));
  if (length == 0) return 0;
  std::uint8_t* destination = static_cast<std::uint8_t*>(buffer);
  std::uint64_t total = 0;
  for (;;) {
    if (position_ < windowStart_ + valid_) {
      const std::uint64_t chunk = std::min(length - total, windowStart_ + valid_ - position_);
      std::memcpy(destination, buffer_.data() + (position_ - windowStart_), chunk);
      position_ += chunk;
      destination += chunk;
      total += chunk;
    }
    if (position_ >= fileSize_ || total >= length) break;
    std::uint64_t kept = 0;
    // Just a full window hands on a tail. It is saved first because the read below overwrites the
    // buffer from kept onwards, where the tail may lie.
    if (valid_ == cacheSize_) {
      kept = keptTail_.size();
      if (kept > 0) std::memcpy(keptTail_.data(), buffer_.data() + (cacheSize_ - kept), kept);
    }
    const std::uint64_t read = underlying_.readData(buffer_.data() + kept, cacheSize_ - kept);
    if (read == 0) break;
    // Moved to the front after bytes have come, so a read of 0 leaves the old window intact. With
    // 256 kept of [0,1024), the new window is [768,1792) and position_ stays 1024.
    if (kept > 0) std::memcpy(buffer_.data(), keptTail_.data(), kept);
    windowStart_ = windowStart_ + valid_ - kept;
    position_ = windowStart_ + kept;
    valid_ = kept + read;
  }
  return total;
}

void SequentialFileReadCache::writeData(const void* data, std::uint64_t length) {
  if (cacheSize_ == 0) return underlying_.writeData(data, length);
  throw std::runtime_error("writing is not expected to be called for read cache");
}

void SequentialFileReadCache::flushData() {
  if (cacheSize_ == 0) return underlying_.flushData();
  throw std::runtime_error("flushig is not expected to be called for read cache");
}

SequentialFileWriteCache::SequentialFileWriteCache(DataAccessInterface& underlying, std::int32_t alignment,
                                                   std::uint64_t cacheSize, std::uint64_t growthStep)
    : SequentialFileCache(underlying, alignment, cacheSize), growthStep_(growthStep) {}

void SequentialFileWriteCache::writeData(const void* data, std::uint64_t length) {
  if (cacheSize_ == 0) return underlying_.writeData(data, length);
  // A write of nothing neither fills the buffer nor makes the file longer.
  if (length == 0) return;
  const std::uint64_t offset = position_ - windowStart_;
  const std::uint64_t held = buffer_.size();
  if (held < cacheSize_ && offset + length > held) {
    // With a size of 64 and a step of 32, 10 bytes make the buffer 32 long; 40 more need 50, and
    // 32 plus a step gives 64.
    const std::uint64_t grown = held + std::max(offset + length - held, growthStep_);
    buffer_.resize(boost::numeric_cast<std::uint32_t>(std::min(cacheSize_, grown)));
  }
  const std::uint8_t* source = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    // A full window is written out when the position is at its end; further inside, the bytes are
    // overwritten in place.
    if (valid_ == cacheSize_ && valid_ == position_ - windowStart_ && valid_ != 0) flushCache();
    // With an empty window position_ equals windowStart_, where the file stands, so a large piece
    // can skip the buffer.
    if (valid_ == 0 && length >= cacheSize_) {
      underlying_.writeData(source, length);
      position_ += length;
      windowStart_ = position_;
      break;
    }
    const std::uint64_t chunk = std::min(length, buffer_.size() - (position_ - windowStart_));
    std::memcpy(buffer_.data() + (position_ - windowStart_), source, chunk);
    source += chunk;
    position_ += chunk;
    length -= chunk;
    valid_ = std::max(valid_, position_ - windowStart_);
  }
  fileSize_ = std::max(getFileSize(), position_);
}

std::uint64_t SequentialFileWriteCache::readData(void* buffer, std::uint64_t length) {
  if (cacheSize_ == 0) return underlying_.readData(buffer, length);
  throw std::runtime_error("reading is not expected to be called for write cache");
}

void SequentialFileWriteCache::flushCache() {
  if (valid_ == 0) return;
  underlying_.writeData(buffer_.data(), valid_);
  // Reached when the write succeeded, so after an exception the window is still whole and a later
  // flush writes it again.
  windowStart_ += valid_;
  position_ = windowStart_;
  valid_ = 0;
}

void SequentialFileWriteCache::leaveCache() { flushCache(); }

void SequentialFileWriteCache::flushData() {
  if (cacheSize_ != 0 && valid_ != 0) {
    // The caller's position survives the flush: after a move back inside
    // the window the next write lands where the caller stands.
    const std::uint64_t standing = position_;
    flushCache();
    if (standing != position_)
      windowStart_ = position_ = underlying_.setPosition(boost::numeric_cast<std::int64_t>(standing), 0);
  }
  underlying_.flushData();
}
