// The operations an index writer queues: AddOperation (a stamped document on its way to an
// indexing worker, in an OperationBatch) and DeleteOperation (a stamped weight waiting in the
// delete queue). Plain values; a DeleteOperation's weight is immutable and shared by every
// cursor that reads it, on any thread.
#pragma once

#include <memory>
#include <vector>

#include "quarnel/src/indexer/stamper.h"
#include "quarnel/src/schema/document/compact_doc.h"

namespace quarnel {

class Weight;

struct AddOperation {
  Opstamp opstamp = 0;
  CompactDoc document;
};

// One document from add_document, up to a bounded few from replace_documents; the channel
// counts batches.
using OperationBatch = std::vector<AddOperation>;

struct DeleteOperation {
  Opstamp opstamp = 0;
  // The delete's query compiled with scoring disabled; matching never changes it.
  std::shared_ptr<const Weight> target;
};

}  // namespace quarnel
