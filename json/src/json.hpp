#pragma once
// The JSON facility: value tree, strict reader, writers, record declarations
// and schema documents.
#include "json/src/error.hpp"
#include "json/src/record.hpp"
#include "json/src/schema.hpp"
#include "json/src/source.hpp"
#include "json/src/value.hpp"
#include "json/src/writer.hpp"
