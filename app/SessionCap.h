// The default cap on live browser sessions: as many as the machine can hold books for.
//
// Every session holds its own in-memory copy of the book, so without a cap each visit of the
// main page takes memory that only the session time-out gives back, and a client that keeps
// asking for new pages could exhaust the server. When the settings file names no
// MaxSessions, the cap is set so that the books of all sessions fit in a quarter of the
// machine's memory.
//
// What one session's book costs (SessionBookBytes) is an upper estimate from the page files:
// each page's text as stored goes into 64-byte BLOB blocks with an 18-byte header each, and
// adds a record, its index keys and a word key for each of its distinct words that is not a
// stop word, and the rank index of its reader's searches (the words' counts and positions);
// each session also holds its engine session, its caches (64 KiB by default), the
// files' headers and their 4,096-byte growth steps. The page files are read once for this,
// when the module starts. With the shared book image (app/BookImage.h) the book and its rank
// index are held once, and a session costs its engine session, caches and page tables.
// Stateless functions; any thread may call them.
// Invariants:
//   1. DefaultMaxSessions is at least 1 and at most 1,000,000 (the largest setting).
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

class TBookImage;

// Bytes of memory one session's book takes at most, for the pages below `bookFolder`.
uint64_t SessionBookBytes(const std::string& bookFolder);

// Bytes of memory one session takes at most when its book is a clone of `image`: its engine
// session, caches and page tables, since the pages themselves are the image's.
uint64_t CloneSessionBytes(const TBookImage& image);
// The same for an image of `imageBytes`, before it is built.
uint64_t CloneSessionBytes(uint64_t imageBytes);

// The session cap for `sessionBytes` per session on a machine with `memoryBytes`, when
// `sharedBytes` (the book image) are held once for all sessions.
int DefaultMaxSessions(uint64_t sessionBytes, uint64_t memoryBytes, uint64_t sharedBytes = 0);

// The machine's physical memory in bytes.
uint64_t PhysicalMemoryBytes();

}  // namespace kelvane
