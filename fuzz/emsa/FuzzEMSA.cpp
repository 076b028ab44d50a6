// Arbitrary bytes as a whole EMSA/MAS file: the header, the data, a second
// read into a copy (as the series import does) and the derived values. Only the refusals of
// EMSAError may leave the reader, and a read that is not refused holds exactly NPOINTS values, the
// same when cut into pieces, as doubles and as floats with their sum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "emsa/EMSASpectrum.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Reads the data, or accepts a refusal that the header explains.
void readOrRefuse(quellix::emsa::EMSASpectrum &record, std::istream &in, int position,
                  std::size_t size) {
  try {
    record.readData(in, position);
    check(record.data.size() == record.nPoints);
    check(static_cast<std::size_t>(record.nPoints) <= size);
  } catch (const quellix::emsa::EMSAError &) {
    check(record.nPoints < 0 || static_cast<std::size_t>(record.nPoints) > size ||
          (!record.isXY && record.nColumns < 1));
  }
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The data read again in pieces that `cut` chooses, as doubles and as
// floats: the same values, count and sum as one piece gives. The pieces
// run one after another on this thread (their threads are the unit
// tests'), in up to four batches, so that an input costs no more than a
// few times its single read.
void expectSameInPieces(const quellix::emsa::EMSASpectrum &read, std::istream &in, int position,
                        std::size_t size, std::size_t cut) {
  using quellix::emsa::EMSASpectrum;
  const quellix::emsa::DataReading one,
      pieces{1, size / (1 + cut % 4) + 1, 1 + cut % 7, 2 + cut / 4 % 16};
  EMSASpectrum record = read, again = read;
  const int count = record.readData(in, position, EMSASpectrum::PointCount::FromHeader, one);
  check(again.readData(in, position, EMSASpectrum::PointCount::FromHeader, pieces) == count);
  check(again.data.size() == record.data.size());
  for (std::int32_t i = 0; i < record.data.size(); ++i)
    check(sameBits(again.data.begin()[i], record.data.begin()[i]));
  std::vector<float> whole, cutUp;
  auto into = [](std::vector<float> &block) {
    return [&block](int n) {
      block.assign(static_cast<std::size_t>(n), -1.0f);
      return block.data();
    };
  };
  check(record.readDataInto(in, position, EMSASpectrum::PointCount::FromHeader, one, into(whole)) ==
        count);
  check(again.readDataInto(in, position, EMSASpectrum::PointCount::FromHeader, pieces,
                           into(cutUp)) == count);
  check(std::memcmp(whole.data(), cutUp.data(), whole.size() * sizeof(float)) == 0);
  check(record.valueSum && again.valueSum && sameBits(*record.valueSum, *again.valueSum));
}

// The header refuses only a count that is not whole or does not fit an int.
bool isCountRefusal(const quellix::emsa::EMSAError &error) {
  const std::string message = error.what();
  return message.rfind("NPOINTS ", 0) == 0 || message.rfind("NCOLUMNS ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char *>(bytes), size));
  quellix::emsa::EMSASpectrum record;
  int position = 0;
  try {
    position = record.readHeader(in);
  } catch (const quellix::emsa::EMSAError &error) {
    check(isCountRefusal(error));
    return 0;
  }
  check(position >= 0 && static_cast<std::size_t>(position) <= size);
  readOrRefuse(record, in, position, size);
  if (record.data.size() == record.nPoints && record.nPoints > 0)
    expectSameInPieces(record, in, position, size, bytes[size - 1]);

  const std::string texts = record.dateString() + record.startTimeString() +
                            record.endTimeString() + record.detectorType() +
                            record.operationMode() + record.imagingMode() +
                            record.illuminationMode();
  volatile double sink = record.energyRange() + record.countRate() + record.windowThickness() +
                         static_cast<double>(texts.size());
  (void)sink;
  return 0;
}
