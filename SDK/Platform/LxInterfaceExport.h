// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// Export and import of the library's classes.
///
/// Every class of the library is declared `class LX_INTERFACE_API Name` and so is exported
/// whole: its special members, the operations it implements, its operation table and its type
/// information. The library builds with symbols hidden by default; nothing else leaves it.

/// Exports a class from the library while it is built and imports it into clients: dllexport and
/// dllimport on Windows, default visibility elsewhere. A build that names its exports in a
/// module-definition file (MinGW: GCC's dllexport would also export the type information of
/// other libraries' classes that a source throws or creates) defines
/// LUMERIS_INTERFACE_EXPORTS_LISTED and compiles the classes without dllexport.
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(LUMERIS_INTERFACE_BUILDING) && defined(LUMERIS_INTERFACE_EXPORTS_LISTED)
#define LX_INTERFACE_API
#elif defined(LUMERIS_INTERFACE_BUILDING)
#define LX_INTERFACE_API __declspec(dllexport)
#else
#define LX_INTERFACE_API __declspec(dllimport)
#endif
#else
#define LX_INTERFACE_API __attribute__((visibility("default")))
#endif

/// Marks an interface whose constructors and destructor install no operation table of their
/// own (MSVC only; elsewhere the class keeps an ordinary table, with the same behaviour).
#if defined(_MSC_VER)
#define LX_INTERFACE_NOVTABLE __declspec(novtable)
#else
#define LX_INTERFACE_NOVTABLE
#endif
