// The guide's own figures in the framework's metrics (platform/web/WebMetrics.h), beside the
// framework's session figures:
//   kelvane_searches_total{answer=...}   searches answered, by kind of answer:
//                                        "pages" (a list of pages), "none" (KO, or a
//                                        list whose data-total is 0), "invalid"
//                                        (an unknown OPER or ORDER), "error" (any other text:
//                                        a failure's message, a session without a book)
//   kelvane_search_seconds               time from a search's arrival to its answer
//   kelvane_book_image_builds_total{result="built"|"failed"}
//   kelvane_book_image_build_seconds     time of each image built
//   kelvane_book_image_pages, kelvane_book_image_bytes
//                                        the image new sessions clone now; 0 while there is
//                                        none (the last build failed)
// Searches that found no live session (410) or a busy one (503) are no answer of a search and
// are not counted here.
// Stateless functions over the module's registry; any thread may call them.
#pragma once

#include <chrono>
#include <string_view>

namespace kelvane {

class TBookImage;

// Registers every figure (at zero), so that a scrape shows them before the first event.
void RegisterGuideMetrics();

// The kind of answer a search's answer text is ("pages", "none", "invalid", "error").
std::string_view SearchAnswerKind(std::string_view answer);

void CountSearch(std::string_view answer, std::chrono::steady_clock::duration took);
void CountImageBuild(const TBookImage& image);
void CountImageBuildFailure();

}  // namespace kelvane
