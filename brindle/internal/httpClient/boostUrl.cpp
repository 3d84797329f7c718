// The compiled part of Boost.URL (header-only mode). It lives here once for the whole
// program: link brindle_httpClient instead of including src.hpp in another file.
#include <boost/url/src.hpp>
