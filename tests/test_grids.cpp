// Substrate maps, the angular window, the angular histograms and the
// crossings of the sampling planes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "physics/angle_histograms.h"
#include "physics/section_profile.h"
#include "physics/substrate_maps.h"
#include "results/tallies.h"
#include "tests/substrate_fixture.h"

namespace tubeflow {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The 0L start value makes accumulate add up in long. With a plain 0 each partial sum would be cut
// to int.
long total(const CountGrid& grid) { return std::accumulate(grid.cells.begin(), grid.cells.end(), 0L); }

// A run's tallies give storage to the maps of its placements alone, and to
// the maps of squared copy weights only with copies.
TEST(SubstrateMaps, OnlyTheSlotsInUseGetZeroedStorage) {
    RunConfiguration c;
    c.ConfigurationCount = 3;
    c.MapCells = 6;
    c.AngleBinCount = 36;
    for (const bool withCopies : {false, true}) {
        SCOPED_TRACE(withCopies ? "with copies" : "without copies");
        const RunTallies tallies = makeTallies<RunTallies>(c, withCopies);
        for (int i = 0; i < MaxConfigurations; ++i) {
            SCOPED_TRACE(i);
            const bool inUse = i < 3;
            EXPECT_EQ(tallies.Maps[i].rows, inUse ? 6 : 0);
            EXPECT_EQ(tallies.Maps[i].columns, inUse ? 6 : 0);
            EXPECT_EQ(tallies.Maps[i].cells, std::vector<std::int64_t>(inUse ? 36 : 0, 0));
            EXPECT_EQ(tallies.Maps.squares[i].cells.size(), inUse && withCopies ? 36u : 0u);
        }
    }
}

// MapSize 2 cut into 4 cells: column = floor((x + 1) * 2), likewise the row.
struct ArrivalCase {
    // The row and column mean something only when inside is true; for a miss they are 0 and are
    // not looked at.
    const char* name;
    double x, y, z;
    bool inside;
    int row, column;
};

TEST(SubstrateMaps, ArrivalsAreCountedInTheirCellOrNotAtAll) {
    // Worked example: x = 0.5 gives floor(1.5 * 2) = 3 and y = -0.2 gives floor(0.8 * 2) = 1. The
    // lower edges belong to the map and the upper ones do not, since x = 1 would give column 4.
    // The huge x values guard the conversion to an integer: 4294967296.5 gives 2^33 + 3, which cut
    // to 32 bits would look like the valid column 3, so the range has to hold before narrowing.
    const ArrivalCase cases[] = {
        {"worked example", 0.5, -0.2, 0.0, true, 1, 3},
        {"left edge x = -MapSize/2", -1.0, 0.0, 0.0, true, 2, 0},
        {"right edge x = +MapSize/2", 1.0, 0.0, 0.0, false, 0, 0},
        {"bottom edge y = -MapSize/2", 0.0, -1.0, 0.0, true, 0, 2},
        {"top edge y = +MapSize/2", 0.0, 1.0, 0.0, false, 0, 0},
        {"just inside the right edge", 0.9999999, 0.9999999, 0.0, true, 3, 3},
        {"z = 5e-13 snapped to the plane", 0.1, 0.1, 5e-13, true, 2, 2},
        {"z = -5e-13 snapped to the plane", 0.1, 0.1, -5e-13, true, 2, 2},
        {"z = 1e-6 off the plane", 0.1, 0.1, 1e-6, false, 0, 0},
        {"x = 1e12", 1e12, 0.0, 0.0, false, 0, 0},
        {"x = -1e12", -1e12, 0.0, 0.0, false, 0, 0},
        {"y = 1e12", 0.0, 1e12, 0.0, false, 0, 0},
        {"x = 2^32 + 1 cells away", 4294967296.5, 0.0, 0.0, false, 0, 0},
        {"x infinite", std::numeric_limits<double>::infinity(), 0.0, 0.0, false, 0, 0},
        {"x not a number", NaN, 0.0, 0.0, false, 0, 0},
        {"y not a number", 0.0, NaN, 0.0, false, 0, 0},
        {"z not a number", 0.0, 0.0, NaN, false, 0, 0},
    };
    for (const ArrivalCase& c : cases) {
        SCOPED_TRACE(c.name);
        SubstrateMaps maps;
        // Three maps with the arrival sent to the middle one, so a count that lands in a neighbour
        // on either side shows up in the totals of maps 0 and 2.
        makeSubstrateMaps(maps, 4, 4, 3);
        Vector3 p{c.x, c.y, c.z};
        bool inWindow = true;  // a miss must leave it as it was
        // The window centre (100, 100) with size 0 lies far off the 4 by 4 map, so a hit has to
        // turn inWindow from true to false. A miss leaves it true, which tells the two outcomes
        // apart.
        const bool inside = binSubstrateArrival(p, 2.0, maps, 1, 100, 100, 0, inWindow);
        ASSERT_EQ(inside, c.inside);
        EXPECT_EQ(total(maps[0]) + total(maps[2]), 0);
        if (c.inside) {
            EXPECT_EQ(maps[1].at(c.row, c.column), 1);
            EXPECT_EQ(total(maps[1]), 1);
            EXPECT_FALSE(inWindow);
            // The point is passed by reference and a hit writes the snapped height back, so a z of
            // 5e-13 comes out as 0.
            EXPECT_EQ(p.z, 0.0);
        } else {
            EXPECT_EQ(total(maps[1]), 0);
            EXPECT_TRUE(inWindow);
        }
        // NaN compares unequal to itself, so an untouched NaN coordinate needs the isnan branch to
        // pass.
        EXPECT_TRUE(p.x == c.x || (std::isnan(p.x) && std::isnan(c.x)));
        EXPECT_TRUE(p.y == c.y || (std::isnan(p.y) && std::isnan(c.y)));
    }
    // The table does not look at z after a miss, so this separate call shows that a point off the
    // plane keeps its height.
    SubstrateMaps maps;
    makeSubstrateMaps(maps, 4, 4, 1);
    Vector3 off{0.1, 0.1, 1e-6};
    bool inWindow = false;
    binSubstrateArrival(off, 2.0, maps, 0, 0, 0, 0, inWindow);
    EXPECT_EQ(off.z, 1e-6);  // only a z within 1e-12 of the plane is snapped
}

// An 8 by 8 map of side 8: the cell (row, column) holds the point
// (column - 3.5, row - 3.5).
struct WindowCase {
    int windowRow, windowColumn, windowSize;
    int row, column;
    bool inWindow;
};

// The half width is the integer quotient size / 2, which is why sizes 4 and 5 agree: both reach 2
// cells, rows 1 to 5 and columns 2 to 6 around (3, 4). A centre at (-1, -1) with size 2 reaches up
// to row 0 and column 0, so the cell (0, 0) is inside and (1, 0) is not.
TEST(SubstrateMaps, AngularWindowIsTheSquareOfHalfWidthSizeOverTwo) {
    const WindowCase cases[] = {
        // Size 0 and 1: the centre cell alone.
        {3, 4, 0, 3, 4, true}, {3, 4, 0, 3, 5, false}, {3, 4, 0, 2, 4, false},
        {3, 4, 1, 3, 4, true}, {3, 4, 1, 4, 4, false}, {3, 4, 1, 3, 3, false},
        // Size 2: 3 by 3.
        {3, 4, 2, 2, 3, true}, {3, 4, 2, 4, 5, true}, {3, 4, 2, 5, 4, false}, {3, 4, 2, 3, 2, false},
        // Sizes 4 and 5: the same 5 by 5.
        {3, 4, 4, 1, 2, true}, {3, 4, 4, 5, 6, true}, {3, 4, 4, 0, 4, false}, {3, 4, 4, 3, 7, false},
        {3, 4, 5, 1, 2, true}, {3, 4, 5, 5, 6, true}, {3, 4, 5, 0, 4, false}, {3, 4, 5, 3, 7, false},
        // Reaching beyond the edges: the covered map cells on every side.
        {0, 7, 4, 0, 7, true}, {0, 7, 4, 2, 5, true}, {0, 7, 4, 3, 7, false}, {0, 7, 4, 0, 4, false},
        {7, 0, 4, 7, 0, true}, {7, 0, 4, 5, 2, true}, {7, 0, 4, 4, 0, false}, {7, 0, 4, 7, 3, false},
        // A centre outside the map still covers the cells within reach.
        {-1, -1, 2, 0, 0, true}, {-1, -1, 2, 1, 0, false},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "window (" << c.windowRow << ", " << c.windowColumn << ") size "
                                          << c.windowSize << ", cell (" << c.row << ", " << c.column << ")");
        SubstrateMaps maps;
        makeSubstrateMaps(maps, 8, 8, 1);
        // The cell centre, so rounding cannot move the point into a neighbour: column 3 gives x =
        // -0.5, and floor(-0.5 + 4) = 3 again.
        Vector3 p{c.column - 3.5, c.row - 3.5, 0.0};
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails in both directions.
        bool inWindow = !c.inWindow;
        ASSERT_TRUE(binSubstrateArrival(p, 8.0, maps, 0, c.windowRow, c.windowColumn, c.windowSize, inWindow));
        EXPECT_EQ(maps[0].at(c.row, c.column), 1);
        EXPECT_EQ(inWindow, c.inWindow);
    }
}

// The width is the bin width in whole degrees, shared by the zenith and azimuth columns.
struct AngleCase {
    const char* name;
    double dx, dy, dz;
    int width;
    int zenithColumn, azimuthColumn;
};

// Unit direction with zenith theta (from the inward normal -z) and azimuth
// phi from +x, both in degrees.
Vector3 arrival(double theta, double phi) {
    const double t = theta * Pi / 180;
    const double p = phi * Pi / 180;
    return {std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), -std::cos(t)};
}

TEST(AngularHistograms, EachArrivalAddsOneZenithAndOneAzimuthCount) {
    // An angle of about 1e-6 radians off the x axis, small enough to stay in the bin next to the
    // boundary. The square roots in the table keep those directions at unit length.
    const double tiny = 1e-6;
    const Vector3 general = arrival(36, 125);
    // The same x and z as the direction above with the sign of y turned, so the sign of dy alone
    // separates azimuth 125 (column 12) from 235 (column 23).
    const Vector3 mirrored = arrival(36, -125);
    const AngleCase cases[] = {
        {"normal incidence", 0.0, 0.0, -1.0, 10, 0, 0},
        {"dx = dy = 0 grazing back", 0.0, 0.0, 1.0, 10, 18, 0},
        {"azimuth 180, dy = 0", -1.0, 0.0, 0.0, 10, 9, 18},
        {"azimuth 180, dy = -0", -1.0, -0.0, 0.0, 10, 9, 18},
        {"azimuth just above 180", -std::sqrt(1 - tiny * tiny), -tiny, 0.0, 10, 9, 18},
        {"azimuth just below 180", -std::sqrt(1 - tiny * tiny), tiny, 0.0, 10, 9, 17},
        {"azimuth just below 360", std::sqrt(1 - tiny * tiny), -tiny, 0.0, 10, 9, 35},
        {"azimuth just above 0", std::sqrt(1 - tiny * tiny), tiny, 0.0, 10, 9, 0},
        {"theta 36, phi 125", general.x, general.y, general.z, 10, 3, 12},
        {"theta 36, phi 235", mirrored.x, mirrored.y, mirrored.z, 10, 3, 23},
        {"width 7, azimuth just below 360", std::sqrt(1 - tiny * tiny), -tiny, 0.0, 7, 12, 50},
        {"width 7, theta 36, phi 235", mirrored.x, mirrored.y, mirrored.z, 7, 5, 33},
        {"width 360, one column", mirrored.x, mirrored.y, mirrored.z, 360, 0, 0},
    };
    for (const AngleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Integer division leaves a remainder for widths that do not divide 360. Width 7 gives 51
        // columns covering 357 degrees; an azimuth just below 360 would fall in column 51, past
        // the end, and is expected in the last column, 50.
        const int bins = 360 / c.width;
        for (int row = 0; row < 3; ++row) {
            CountGrid zenith(3, bins);
            CountGrid azimuth(3, bins);
            binArrivalAngles({c.dx, c.dy, c.dz}, zenith, azimuth, c.width, row);
            EXPECT_EQ(zenith.at(row, c.zenithColumn), 1);
            EXPECT_EQ(azimuth.at(row, c.azimuthColumn), 1);
            EXPECT_EQ(total(zenith), 1);
            EXPECT_EQ(total(azimuth), 1);
        }
    }
}

// theta = 180 exactly: floor(180/a) is below 360/a for every width, so the
// count stays inside the row.
TEST(AngularHistograms, ZenithOf180DegreesStaysInsideTheRowForEveryWidth) {
    // Width 7 gives column 25 of 51. From width 181 on there is a single column and 180 / width is
    // 0, so the count still fits.
    for (int width = 1; width <= 360; ++width) {
        SCOPED_TRACE(width);
        CountGrid zenith(3, 360 / width);
        CountGrid azimuth(3, 360 / width);
        binArrivalAngles({0.0, 0.0, 1.0}, zenith, azimuth, width, 2);
        EXPECT_EQ(zenith.at(2, 180 / width), 1);
        EXPECT_EQ(total(zenith), 1);
        EXPECT_EQ(total(azimuth), 1);
    }
}

// A unit direction carried a hair past |dz| = 1 by rounding is still binned
// at the pole.
TEST(AngularHistograms, CosineRoundedPastOneIsBinnedAtThePole) {
    CountGrid zenith(3, 36);
    CountGrid azimuth(3, 36);
    // The nearest double above 1 in size. acos of it is NaN, so the cosine has to be limited to
    // the range -1 to 1 before the angle is taken.
    binArrivalAngles({0.0, 0.0, -1.0000000000000002}, zenith, azimuth, 10, 0);
    binArrivalAngles({0.0, 0.0, 1.0000000000000002}, zenith, azimuth, 10, 0);
    EXPECT_EQ(zenith.at(0, 0), 1);
    EXPECT_EQ(zenith.at(0, 18), 1);
    // Both directions have dx = dy = 0, for which the azimuth counts as 0, so the two calls add to
    // the same cell.
    EXPECT_EQ(azimuth.at(0, 0), 2);
}

// One entry per plane: TR holds the crossings with rising z, BS those with falling z.
struct CrossingCase {
    const char* name;
    double start, end;
    std::vector<double> TR, BS;
};

TEST(PlaneCrossings, CountEveryPlaneBetweenStartAndEndOnce) {
    const std::vector<double> planes{0.0, 2.5, 5.0, 7.5, 10.0};
    const CrossingCase cases[] = {
        {"from the inlet plane upward", 0.0, 6.0, {0, 1, 1, 0, 0}, {0, 0, 0, 0, 0}},
        {"start and end on planes, upward", 2.5, 5.0, {0, 0, 1, 0, 0}, {0, 0, 0, 0, 0}},
        {"start and end on planes, downward", 5.0, 2.5, {0, 0, 0, 0, 0}, {0, 1, 0, 0, 0}},
        {"downward to the inlet plane", 7.5, 0.0, {0, 0, 0, 0, 0}, {1, 1, 1, 0, 0}},
        {"through all, upward", -1.0, 11.0, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}},
        {"through all, downward", 11.0, -1.0, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
        {"between planes", 2.6, 4.9, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"no z change", 3.0, 3.0, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"no z change on a plane", 5.0, 5.0, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
    };
    // The planes as listed are evenly ascending and located from one
    // multiply; reversed they are counted plane by plane, and each plane
    // counts what it counted before.
    for (const bool reversed : {false, true}) {
        std::vector<double> z = planes;
        if (reversed) std::reverse(z.begin(), z.end());
        CrossingTally tally = makeCrossingTally(z);
        ASSERT_EQ(tally.ascending, !reversed);
        for (const CrossingCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (reversed ? ", planes reversed" : ""));
            PlaneIndex start = reversed ? PlaneIndex{} : locatePlanes(tally, c.start);
            tallyFlight(tally, z, c.start, c.end, start);
            // Counts already there, as after a read-back, are added to.
            std::vector<double> TR(5, 4.0);
            std::vector<double> BS(5, 2.0);
            addCrossings(tally, TR, BS);
            std::vector<double> expectedTR = c.TR;
            std::vector<double> expectedBS = c.BS;
            if (reversed) {
                std::reverse(expectedTR.begin(), expectedTR.end());
                std::reverse(expectedBS.begin(), expectedBS.end());
            }
            for (double& n : expectedTR) n += 4.0;
            for (double& n : expectedBS) n += 2.0;
            EXPECT_EQ(TR, expectedTR);
            EXPECT_EQ(BS, expectedBS);
        }
    }
}

// The crossings of one flight counted plane by plane, as a plane sees them:
// the flight crosses it upward when it starts below the plane and ends at or
// above it, downward when it starts above the plane and ends at or below it.
void scanCrossings(double start, double end, const std::vector<double>& planes, std::vector<double>& TR,
                   std::vector<double>& BS) {
    for (std::size_t j = 0; j < planes.size(); ++j) {
        const bool startsBelow = start < planes[j];
        const bool startsAbove = start > planes[j];
        const bool endsAtOrAbove = end >= planes[j];
        const bool endsAtOrBelow = end <= planes[j];
        if (startsBelow && endsAtOrAbove) TR[j] += 1.0;
        if (startsAbove && endsAtOrBelow) BS[j] += 1.0;
    }
}

// The tallied crossings equal the scan over every plane, on chains of
// flights (each starting where the one before ended) that start and end on
// planes, between them and beyond both ends: for evenly ascending planes
// (located from one multiply, as the sampling planes of tubes straight and
// tilted are) and for planes that are not (all at one height, descending,
// unevenly spaced), which are counted plane by plane.
TEST(PlaneCrossings, TalliedCrossingsEqualTheScan) {
    std::mt19937 random(20261218);
    std::uniform_real_distribution<double> height(-2.0, 14.0);
    struct Planes {
        int count;
        double span;
        bool even;
    };
    for (const Planes& p : {Planes{11, 10.0, true}, Planes{2, 0.5, true}, Planes{21, 12.3, true},
                            Planes{11, 10.0 + std::tan(20 * Pi / 180), true}, Planes{5, 0.0, false},
                            Planes{5, -3.0, false}, Planes{4, 1.0, false}}) {
        std::vector<double> z(p.count);
        for (int i = 0; i < p.count; ++i) z[i] = (i * p.span) / (p.count - 1);
        if (p.count == 4) z = {0.0, 0.1, 0.5, 3.0};  // unevenly spaced
        SCOPED_TRACE(testing::Message() << p.count << " planes up to " << z.back());
        EXPECT_EQ(evenlyAscending(z), p.even);
        // Counts already there, as after a read-back.
        std::vector<double> scanTR(p.count, 7.0), scanBS(p.count, 3.0);
        std::vector<double> tallyTR = scanTR, tallyBS = scanBS;
        CrossingTally tally = makeCrossingTally(z);
        // Half the ends lie exactly on a plane.
        const auto pick = [&](int k) { return k % 2 == 0 ? z[random() % p.count] : height(random); };
        double start = 0.0;
        PlaneIndex startIndex = p.even ? locatePlanes(tally, start) : PlaneIndex{};
        const double infinity = std::numeric_limits<double>::infinity();
        for (int flight = 0; flight < 20002; ++flight) {
            // The last two flights go below every plane and then above all of them.
            const double end = flight < 20000 ? pick(flight / 3) : (flight == 20000 ? -infinity : infinity);
            scanCrossings(start, end, z, scanTR, scanBS);
            tallyFlight(tally, z, start, end, startIndex);
            start = end;
        }
        addCrossings(tally, tallyTR, tallyBS);
        EXPECT_EQ(tallyTR, scanTR);
        EXPECT_EQ(tallyBS, scanBS);
        // The tally is empty again.
        addCrossings(tally, tallyTR, tallyBS);
        EXPECT_EQ(tallyTR, scanTR);
    }
}

// The profile of sections of one height, whose sections passed whole are
// tallied as runs, equals the one counted section by section, on chains of
// flights up and down, within one section and across many, ending on planes
// and between them, at wall and gas collisions and at neither. The flights
// begun, which the profile makes of the flights ended, are those counted
// where each flight starts; a flight of a length that is not a number
// begins nowhere.
TEST(SectionProfile, RunsOfWholeSectionsEqualTheCountSectionBySection) {
    struct Cells {
        std::vector<double> MFPsampling, MFPsectionCount, TubeCollCounter, CollisionCounter;
    };
    const std::vector<double> planes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    SectionProfile runs = makeSectionProfile(planes, true);
    ASSERT_TRUE(runs.equalSections);
    SectionProfile bySection = runs;
    bySection.equalSections = false;
    const CrossingTally tally = makeCrossingTally(planes);
    std::mt19937 random(20261219);
    std::uniform_real_distribution<double> height(0.0, 10.0);
    std::uniform_real_distribution<double> stretch(1.0, 3.0);
    int runsSection = 0;
    int bySectionSection = 0;
    double s = 0.0;
    std::vector<double> begun(11, 0.0);
    for (int flight = 0; flight < 20000; ++flight) {
        const double e = flight % 3 == 0 ? planes[random() % planes.size()] : height(random);
        const double length = flight % 997 == 5 ? std::nan("") : std::fabs(e - s) * stretch(random) + 0.01;
        if (!std::isnan(length)) begun[runsSection] += 1.0;
        const FlightEnd ended = static_cast<FlightEnd>(flight % 3);
        const PlaneIndex end = locatePlanes(tally, e);
        profileFlight(runs, runsSection, planes, s, RecordedFlight{e, length, ended}, end);
        profileFlight(bySection, bySectionSection, planes, s, RecordedFlight{e, length, ended}, end);
        s = e;
    }
    Cells a{std::vector<double>(11, 0.0), std::vector<double>(11, 0.0), std::vector<double>(11, 0.0),
            std::vector<double>(11, 0.0)};
    Cells b = a;
    addSectionProfile(runs, &a);
    addSectionProfile(bySection, &b);
    EXPECT_EQ(a.MFPsampling, b.MFPsampling);
    EXPECT_EQ(a.MFPsectionCount, b.MFPsectionCount);
    EXPECT_EQ(a.MFPsectionCount, begun);
    EXPECT_EQ(a.TubeCollCounter, b.TubeCollCounter);
    EXPECT_EQ(a.CollisionCounter, b.CollisionCounter);
    EXPECT_GT(a.MFPsampling[5], 0.0);
}

}  // namespace
}  // namespace tubeflow
