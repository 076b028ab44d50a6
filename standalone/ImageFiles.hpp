// Image files of the stand-alone host: JSON (read and write) and CSV
// (write).
//
// JSON image: one object with
//   "name"          text;
//   "dataType"      host data-type code (1, 2, 6, 7, 9, 10, 11, 12, 14);
//   "dimensions"    one object per dimension, dimension 0 first: "size"
//                   (required), "origin" (0), "scale" (1), "unit" ("");
//   "intensityUnit" text (optional, "");
//   "data"          every value in storage order (dimension 0 fastest, so
//                   row 0 of a 2-D image first);
//   "tags"          the image's root tag group (optional, {}).
// Every tag, at any depth, is an object {"type": T, "value": V} with T a tag
// type name ("string", "double", "float", "long", "ulong", "short",
// "ushort", "long8", "ulong8", "char", "octet", "bool", "group", "list",
// ...): a group's value is an object of its tags in written order, a list's
// value an array of its entries; "tags" itself is the root group's value.
// Numbers read back exactly: each real is the shortest decimal that reads
// back to it, 4-byte reals (calibration, "float" tags, data of type 2) to
// the same 4-byte value; non-finite numbers are the strings "NaN",
// "Infinity", "-Infinity" (standalone/NumberText.hpp has the layout).
//
// CSV: a header row, then one row per channel of dimension 0: the
// calibrated energy origin + i * scale (rounded to 4-byte precision, as the
// calibration is), then the value of each row of the image.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "standalone/Objects.hpp"

namespace quellix::standalone {

// Reads as the text streams: the data straight into the image, the tags
// into their groups, with no document tree beside them. Data that come
// before "dataType" or "dimensions" are read in a second pass over the
// text (a stream that cannot seek is read into memory first).
std::unique_ptr<Image> readJsonImage(std::istream &in, const std::string &nameForErrors);
// The writers hand the text to `sink` in pieces of about 64 KiB as it is
// made, so that writing costs no copy of the file. A long text is made on
// up to `threads` threads; it is the same on any number.
void writeJsonImage(const Image &image, const ByteSink &sink, int threads = 1);
void writeCsvImage(const Image &image, const ByteSink &sink, int threads = 1);
void writeJsonImage(const Image &image, std::ostream &out, int threads = 1);
void writeCsvImage(const Image &image, std::ostream &out, int threads = 1);

}  // namespace quellix::standalone
