// The failure of the Parquet reader or writer: a text that says what was wrong with the file.
#pragma once

#include <stdexcept>

namespace engine_search::parquet {

class ParquetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace engine_search::parquet
