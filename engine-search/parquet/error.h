// The failure of the Parquet reader or writer: a text that says what was wrong with the file.
#pragma once

#include <stdexcept>

namespace engine_search::parquet {

class ParquetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file as a whole decodes to more than the reader allows: no part of it is to be used.
class DecodedSizeError : public ParquetError {
 public:
  using ParquetError::ParquetError;
};

}  // namespace engine_search::parquet
