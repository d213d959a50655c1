// Checking, preparation and evaluation of parsed expressions (TExpToken trees).
//
//   parser tree --CheckExpression--> checked tree (columns resolved, types set, bare booleans
//               --PrepareExpression-> prepared copy      made "= TRUE")
//               --EvaluateExpression(record)--> result node
//
// CheckExpression works on the tree in place: it resolves column names through the owner,
// computes every node's result type, raises the first problem it finds with the caller's
// error code, and turns a bare boolean condition (a boolean column or CAST, TEXTSEARCH, a
// boolean IF, IFNULL or COALESCE under NOT, AND, OR or at the top) into "= TRUE".
// PrepareExpression makes the copy a filter keeps: constant operands are computed once, a
// comparison's constant right operand takes the left operand's type where that loses nothing,
// text comparisons take the filter's options (case-insensitive, partial with a trailing "*"),
// LIKE 'prefix%' becomes a prefix comparison, and UPPER/LOWER comparisons get the ignore-case
// mark. EvaluateExpression computes a prepared (or only checked) tree for one record image.
//
// Values are held in the storage form of their type (ValueConvert.h). A NULL value has IsNull
// set and a zeroed buffer; an empty text is NULL; every boolean result is 0 or 1.
//
// Ownership: the checked tree stays the caller's; PrepareExpression and EvaluateExpression
// return new nodes from the pool (TExpTokenPtr) that the caller owns.
// Thread use: one thread per tree; the node pool is shared and locked.
// Invariants:
//   1. After CheckExpression every node has its Parent set and every column node a field
//      number of the owner; a raise leaves the tree well formed (it can be freed).
//   2. Evaluation raises only for a column without a value loader (VELLUM_SQLPARSE) and for what
//   the
//      owner raises while loading a value; every other case yields a value or NULL.
//   3. Each evaluation step gives its intermediate nodes back to the pool at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/expr/ExpToken.h"
#include "engine/storage/cursor/ExpressionOwner.h"

namespace vellum {

// Looks a column node's name up among the owner's fields; see ResolveColumn.
using TResolveColumnProc = bool (*)(TExpressionOwner* owner, TExpToken& node);
// Copies a column's value of the record image into the node; see LoadColumnValue.
using TLoadColumnValueProc = void (*)(TExpressionOwner* owner, const uint8_t* record,
                                      TExpToken& node);

// Finds node.ColumnName among the owner's fields, ignoring case. On success sets the field
// number, the type, subtype, size (the stored length) and scale from the field definition and
// clears the correlation name. False when there is no such field or no owner.
bool ResolveColumn(TExpressionOwner* owner, TExpToken& node);

// Copies the value of the node's field (FieldNumber) out of the record image, with its NULL
// flag. A text's ValueSize is its length plus one; a BLOB field is read whole through the
// owner (a memo is zero-terminated: length plus one). Sets OwnerTable when none is set.
void LoadColumnValue(TExpressionOwner* owner, const uint8_t* record, TExpToken& node);

// Checks the tree below node in place; may replace node (normalisation), so it is taken by
// reference. Raises EVellumEngineError(errorCode) with the database and table names and a
// reason of at most 255 characters that names the context.
void CheckExpression(uint16_t errorCode, std::string_view database, std::string_view table,
                     bool namesFromTexts, bool normalize, TResolveColumnProc resolve,
                     TExpressionOwner* owner, TExpToken* parent, TExpToken*& node,
                     std::string_view context);
void CheckExpression(uint16_t errorCode, std::string_view database, std::string_view table,
                     bool namesFromTexts, bool normalize, TResolveColumnProc resolve,
                     TExpressionOwner* owner, TExpTokenPtr& root, std::string_view context);

// A prepared copy of a checked tree.
TExpTokenPtr PrepareExpression(const TExpToken& node, TExpressionOwner* owner,
                               TLoadColumnValueProc load, bool noPartialCompare, bool ignoreCase,
                               uint16_t sortId, uint16_t languageId);

// The value of the tree for one record image. load may be null: a column then raises
// VELLUM_SQLPARSE (a column that was a text constant yields its text).
TExpTokenPtr EvaluateExpression(const TExpToken& node, const uint8_t* record,
                                TExpressionOwner* owner, uint16_t sortId, uint16_t languageId,
                                TLoadColumnValueProc load);

// True when the result is a boolean (or number) that is not NULL and not 0.
bool ResultIsTrue(const TExpToken& result);

// The SQL LIKE rule: "%" any run of characters, "_" one character, every other pattern
// character one text character equal to it under the locale, case respected; the whole text
// must match. Texts end at their first zero byte.
bool MatchLike(uint16_t languageId, uint16_t sortId, std::string_view text,
               std::string_view pattern);

// A deep copy of a tree (values, types and marks; parents set within the copy).
TExpTokenPtr CopyExpressionTree(const TExpToken& node);

// True when a column node occurs in the tree below and including node.
bool RefersToColumn(const TExpToken& node);

}  // namespace vellum
