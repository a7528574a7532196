#include "leveldb/table/writer.h"

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/errors.h"
#include "leveldb/filter/filter.h"
#include "leveldb/util/crc.h"
#include "leveldb/util/format.h"

namespace leveldb::table {

namespace {

std::unique_ptr<filter::FilterGenerator> generatorOf(const filter::Filter* f) {
  return f ? f->NewGenerator() : nullptr;
}

}  // namespace

Writer::Writer(storage::ByteWriter* w, const opt::Options* opts)
    : writer(w),
      o(opt::Or(opts)),
      cmp(o.GetComparer()),
      filter(o.GetFilter()),
      compression(o.GetCompression()),
      blockSize(o.GetBlockSize()),
      dataBlock(o.GetBlockRestartInterval()),
      indexBlock(1),
      filterBlock(generatorOf(filter)) {
  filterBlock.flush(0);
}

std::unique_ptr<Writer> NewWriter(storage::ByteWriter* w, const opt::Options* o) {
  return std::make_unique<Writer>(w, o);
}

int Writer::BlocksLen() const {
  int n = indexBlock.nEntries;
  if (pendingBH.length > 0) n++;
  return n;
}

Result<blockHandle> Writer::writeBlock(std::string& buf, opt::Compression c) {
  std::string_view out;
  if (c == opt::SnappyCompression) {
    // Room for the largest Snappy output plus the trailer.
    size_t need = snappyMaxCompressedLen(buf.size()) + kBlockTrailerLen;
    if (compressionScratchLen < need) {
      compressionScratch.reset();  // before the new one: a huge block is not held twice
      compressionScratch = std::make_unique_for_overwrite<char[]>(need);
      compressionScratchLen = need;
    }
    size_t n = snappyCompress(buf, compressionScratch.get());
    compressionScratch[n] = static_cast<char>(kBlockTypeSnappyCompression);
    out = std::string_view(compressionScratch.get(), n + kBlockTrailerLen);
  } else {
    buf.append(kBlockTrailerLen, '\0');
    buf[buf.size() - kBlockTrailerLen] = static_cast<char>(kBlockTypeNoCompression);
    out = buf;
  }
  uint32_t crc = util::NewCRC(out.substr(0, out.size() - 4)).Value();
  putUint32LE(const_cast<char*>(out.data()) + out.size() - 4, crc);
  auto [n, err] = writer->Write(out);
  if (err) return {{}, err};
  blockHandle bh{offset, out.size() - kBlockTrailerLen};
  offset += out.size();
  return {bh, {}};
}

void Writer::flushPendingBH(const std::string_view* nextKey) {
  if (pendingBH.length == 0) return;
  std::optional<std::string> sep;
  if (nextKey) {
    sep = cmp->Separator(std::string(), dataBlock.prevKey, *nextKey);
  } else if (!dataBlock.prevKey.empty()) {
    // The last key of an empty table is empty: its own successor. Not every comparer can take
    // an empty key (the internal-key comparer cannot), and the bytewise answer is the same.
    sep = cmp->Successor(std::string(), dataBlock.prevKey);
  }
  char h[kMaxBlockHandleLen];
  size_t n = encodeBlockHandle(h, pendingBH);
  indexBlock.append(sep ? std::string_view(*sep) : std::string_view(dataBlock.prevKey),
                    std::string_view(h, n));
  dataBlock.prevKey.clear();
  pendingBH = blockHandle{};
}

Error Writer::finishBlock() {
  dataBlock.finish();
  auto [bh, err] = writeBlock(dataBlock.buf, compression);
  if (err) return err;
  pendingBH = bh;
  dataBlock.reset();
  // A block made huge by one huge entry does not keep its memory for the rest of the table.
  const size_t keep = 4 * static_cast<size_t>(blockSize) + (64 << 10);
  if (dataBlock.buf.capacity() > keep) std::string().swap(dataBlock.buf);
  if (compressionScratchLen > keep) {
    compressionScratch.reset();
    compressionScratchLen = 0;
  }
  filterBlock.flush(offset);
  return {};
}

Error Writer::Append(std::string_view key, std::string_view value) {
  if (err) return err;
  if (nEntries > 0 && cmp->Compare(dataBlock.prevKey, key) >= 0) {
    err = errors::New(
        util::Sprintf("leveldb/table: Writer: keys are not in increasing order: %s, %s",
                      util::Quote(dataBlock.prevKey).c_str(), util::Quote(key).c_str()));
    return err;
  }
  flushPendingBH(&key);
  dataBlock.append(key, value);
  filterBlock.add(key);
  if (dataBlock.bytesLen() >= static_cast<size_t>(blockSize)) {
    if (auto e = finishBlock()) {
      err = e;
      return err;
    }
  }
  nEntries++;
  return {};
}

Error Writer::Close() {
  if (err) return err;
  if (dataBlock.nEntries > 0 || nEntries == 0) {
    if (auto e = finishBlock()) {
      err = e;
      return err;
    }
  }
  flushPendingBH(nullptr);

  blockHandle filterBH;
  filterBlock.finish();
  if (filterBlock.buf.Len() > 0) {
    std::string fb(filterBlock.buf.Bytes());
    auto [bh, e] = writeBlock(fb, opt::NoCompression);
    if (e) {
      err = e;
      return err;
    }
    filterBH = bh;
  }

  // The meta-index is built in the (now empty) data block writer.
  dataBlock.reset();
  if (filterBH.length > 0) {
    char h[kMaxBlockHandleLen];
    size_t n = encodeBlockHandle(h, filterBH);
    dataBlock.append("filter." + filter->Name(), std::string_view(h, n));
  }
  dataBlock.finish();
  auto [metaBH, merr] = writeBlock(dataBlock.buf, compression);
  if (merr) {
    err = merr;
    return err;
  }

  indexBlock.finish();
  auto [indexBH, ierr] = writeBlock(indexBlock.buf, compression);
  if (ierr) {
    err = ierr;
    return err;
  }

  std::string footer = encodeFooter(metaBH, indexBH);
  if (auto [n, e] = writer->Write(footer); e) {
    err = e;
    return err;
  }
  offset += kFooterLen;
  err = errors::New("leveldb/table: writer is closed");
  return {};
}

}  // namespace leveldb::table
