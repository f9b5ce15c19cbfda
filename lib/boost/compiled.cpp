// Boost.JSON's and Boost.URL's compiled parts, built here with the program's
// own flags. Debian's archives of them are each one object without function
// sections, so a static link used to take all of both (about 430 KiB of code)
// and could neither drop nor place any of it; from here the linker keeps only
// what the program calls and lays it where the idle-text order says.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
