#pragma once
// Image_ConfigN.txt (the whole substrate map as counts) and
// Profiles_ConfigN.txt (its middle row as coefficients).

#include <string>

#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

// Returns false when a file could not be written completely.
bool writeImageAndProfiles(const std::string& Path, const RunConfiguration& configuration, const RunTallies& tallies,
                           ResultSet* set = nullptr);

// One map as Image_ConfigN.txt `name`: one line per row (row 0, the most
// negative y, first), each cell followed by a tab; with rotated copies
// (unitBits > 0) the cells count units of 2^-unitBits molecule, written as
// the molecules they are. False when the file could not be written
// completely.
bool writeImageFile(const std::string& name, const CountGrid& map, int unitBits, ResultSet* set = nullptr);

// With rotated copies (tallies.unitBits > 0): Path + "Squares_Config" N
// ".txt" for every placement, the second moments that the standard errors
// of correlated copies come from: the heading line, then "LIS2 LOS2 DB2 W2"
// (the sums over molecules of the square of each molecule's weight in LIS,
// LOS, DB and the angular window), followed by "R2 ROW0 ROW1 COLUMN0
// COLUMN1" when every molecule of the set was counted over the criterion
// region of --region or --centre (the same sum over the region's cells, rows
// ROW0..ROW1 and columns COLUMN0..COLUMN1 from 0), then the map of those sums for every
// cell, one row per line as in Image_Config N.txt. Every value is exact.
// Without copies nothing is written.
constexpr const char* SquaresHeading = "SUMS OF SQUARED WEIGHTS PER MOLECULE";
bool writeCopySquares(const std::string& Path, const RunConfiguration& configuration, const RunTallies& tallies,
                      ResultSet* set = nullptr);

// With copies that walk (tallies.tubeUnitBits > 0): Path + "Squares_Tube.txt",
// the second moments of the tube's four ends: the heading line
// TubeSquaresHeading, then "TR2 TRH2 BS2 UT2", then a line "LIS_TR LOS_TR
// W_TR" for each placement (the sums over molecules of the products of its
// weights in LIS, LOS and the angular window with its weight in TR),
// followed by R_TR, the same for the criterion region of R2, while
// Squares_ConfigN.txt holds R2, and last DB_TR, the same for DB; each written
// exactly. A continued run reads them back (results/read_back.h).
// Sets of earlier versions have the heading SquaresHeading and no DB_TR: the
// read-back takes DB2 for it, the least it can be (a molecule's weight x in
// DB is at most its weight y in TR, so x^2 <= x y), which makes the error of
// DB's share of TR an upper bound for those molecules.
constexpr const char* TubeSquaresFileName = "Squares_Tube.txt";
constexpr const char* TubeSquaresHeading = "SUMS OF SQUARED WEIGHTS AND OF PRODUCTS WITH TR PER MOLECULE";
bool writeTubeSquares(const std::string& Path, const RunConfiguration& configuration, const RunTallies& tallies,
                      ResultSet* set = nullptr);

}  // namespace tubeflow
