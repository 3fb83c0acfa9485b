// Paging the sysop: the paging hours, the topic, the limit of pages in a
// call, the page window's wait and what follows each of its outcomes.
#pragma once
#include <cstdint>
#include <string>

namespace vel {

// Pages made since the last answered one in this call.
extern uint8_t PageCount;

// The menu's Page_SysOp and the script's PAGESYSOP; an empty topic is asked
// for with ASKCHATTOPIC.
void PageSysop(const std::string& topic);
// Shows the page window and waits: 0 no answer in PAGE_DURATION seconds,
// 1 stopped by the sysop, 2 answered.
int PageWindow(const std::string& topic);

} // namespace vel
