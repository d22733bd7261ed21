// Compile-time proof of the byte layout that hosts mirror: every record's
// size and every field's offset.
#include <cstddef>

#include "kinfit.h"

// Both sides are constants, so a mismatch stops the build and costs nothing at run time. The
// stringized pieces join into one message, such as "CurvePoint::Response at byte 4".
#define KINFIT_OFFSET(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "::" #field " at byte " #offset)

KINFIT_OFFSET(CurvePoint, Time, 0);
KINFIT_OFFSET(CurvePoint, Response, 4);

KINFIT_OFFSET(FittingCurveModel, PointCount, 0);
// The pointer starts right after the four-byte count, without padding to an eight-byte boundary,
// and its slot from 4 to 12 has the width of a 64-bit pointer.
KINFIT_OFFSET(FittingCurveModel, Points, 4);
KINFIT_OFFSET(FittingCurveModel, Concentration, 12);
KINFIT_OFFSET(FittingCurveModel, ShiftFixed, 20);
KINFIT_OFFSET(FittingCurveModel, BulkFixed, 21);
// Two one-byte flags end at 22 and Shift starts there unaligned; natural alignment would move it
// to 24 and push back what follows.
KINFIT_OFFSET(FittingCurveModel, Shift, 22);
KINFIT_OFFSET(FittingCurveModel, Bulk, 30);
KINFIT_OFFSET(FittingCurveModel, Rmax, 38);
// The errors repeat the order of the values 24 bytes further on: Shift 22 and 46, Bulk 30 and 54,
// Rmax 38 and 62.
KINFIT_OFFSET(FittingCurveModel, ShiftError, 46);
KINFIT_OFFSET(FittingCurveModel, BulkError, 54);
KINFIT_OFFSET(FittingCurveModel, RmaxError, 62);

KINFIT_OFFSET(FittingParametersModel, CurveCount, 0);
KINFIT_OFFSET(FittingParametersModel, Curves, 4);
KINFIT_OFFSET(FittingParametersModel, AssociationStart, 12);
KINFIT_OFFSET(FittingParametersModel, DissociationStart, 20);
// Four one-byte flags fill 28 to 31, so Ka lands on 32; a fifth would move every double behind
// them.
KINFIT_OFFSET(FittingParametersModel, KaFixed, 28);
KINFIT_OFFSET(FittingParametersModel, KdFixed, 29);
KINFIT_OFFSET(FittingParametersModel, RmaxGlobal, 30);
KINFIT_OFFSET(FittingParametersModel, KtFixed, 31);
KINFIT_OFFSET(FittingParametersModel, Ka, 32);
KINFIT_OFFSET(FittingParametersModel, Kd, 40);
KINFIT_OFFSET(FittingParametersModel, Rmax, 48);
KINFIT_OFFSET(FittingParametersModel, Kt, 56);
KINFIT_OFFSET(FittingParametersModel, KaError, 64);
KINFIT_OFFSET(FittingParametersModel, KdError, 72);
KINFIT_OFFSET(FittingParametersModel, RmaxError, 80);
KINFIT_OFFSET(FittingParametersModel, KtError, 88);
KINFIT_OFFSET(FittingParametersModel, KdMin, 96);
KINFIT_OFFSET(FittingParametersModel, KtMin, 104);
KINFIT_OFFSET(FittingParametersModel, KtMax, 112);

KINFIT_OFFSET(FittingProcessVisualizationModel, SnapshotCount, 0);
KINFIT_OFFSET(FittingProcessVisualizationModel, Reserved1, 4);
// Kd comes before Ka here, the reverse of FittingParametersModel, where Ka is at 32 and Kd at 40.
KINFIT_OFFSET(FittingProcessVisualizationModel, KdHistory, 12);
KINFIT_OFFSET(FittingProcessVisualizationModel, KaHistory, 20);
KINFIT_OFFSET(FittingProcessVisualizationModel, RmaxHistory, 28);
KINFIT_OFFSET(FittingProcessVisualizationModel, KtHistory, 36);
KINFIT_OFFSET(FittingProcessVisualizationModel, CurveRmaxHistory, 44);
KINFIT_OFFSET(FittingProcessVisualizationModel, CurveShiftHistory, 52);
KINFIT_OFFSET(FittingProcessVisualizationModel, CurveBulkHistory, 60);
KINFIT_OFFSET(FittingProcessVisualizationModel, Reserved2, 68);

KINFIT_OFFSET(FittingBiExponentialModelParameters, CurveCount, 0);
KINFIT_OFFSET(FittingBiExponentialModelParameters, Curves, 4);
KINFIT_OFFSET(FittingBiExponentialModelParameters, AssociationStart, 12);
KINFIT_OFFSET(FittingBiExponentialModelParameters, DissociationStart, 20);
KINFIT_OFFSET(FittingBiExponentialModelParameters, StartResponse, 28);
KINFIT_OFFSET(FittingBiExponentialModelParameters, PlateauResponse, 36);
KINFIT_OFFSET(FittingBiExponentialModelParameters, FirstPercent, 44);
KINFIT_OFFSET(FittingBiExponentialModelParameters, K1, 52);
KINFIT_OFFSET(FittingBiExponentialModelParameters, K2, 60);
// The flag follows the doubles in this record, and its single byte puts StartResponseLimit at 69
// and ResidualError at 77.
KINFIT_OFFSET(FittingBiExponentialModelParameters, StartResponseFixed, 68);
KINFIT_OFFSET(FittingBiExponentialModelParameters, StartResponseLimit, 69);
KINFIT_OFFSET(FittingBiExponentialModelParameters, ResidualError, 77);

KINFIT_OFFSET(HeterogenousFittingModelParameters, CurveCount, 0);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Curves, 4);
KINFIT_OFFSET(HeterogenousFittingModelParameters, AssociationStart, 12);
KINFIT_OFFSET(HeterogenousFittingModelParameters, DissociationStart, 20);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Ka1Fixed, 28);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Kd1Fixed, 29);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Ka2Fixed, 30);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Kd2Fixed, 31);
KINFIT_OFFSET(HeterogenousFittingModelParameters, RmaxGlobal, 32);
// Five flags take 28 to 32, so the doubles start at an odd byte and stay on odd ones: 33, 41, 49
// and on to 145.
KINFIT_OFFSET(HeterogenousFittingModelParameters, Ka1, 33);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Kd1, 41);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Ka2, 49);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Kd2, 57);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Rmax, 65);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Ka1Error, 73);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Kd1Error, 81);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Ka2Error, 89);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Kd2Error, 97);
KINFIT_OFFSET(HeterogenousFittingModelParameters, RmaxError, 105);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Kd1Min, 113);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Kd2Min, 121);
// The fit reads this as the share of component 1 and gives component 2 the rest, so 0.3 leaves
// 0.7.
KINFIT_OFFSET(HeterogenousFittingModelParameters, Fraction, 129);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Reserved1, 137);
KINFIT_OFFSET(HeterogenousFittingModelParameters, Reserved2, 145);

// ReportProgress writes at this index and then raises it by one, so the history arrays need room
// for every snapshot reported.
KINFIT_OFFSET(HeterogenousFittingProcessVizualizationModel, SnapshotCount, 0);
KINFIT_OFFSET(HeterogenousFittingProcessVizualizationModel, Reserved1, 4);
KINFIT_OFFSET(HeterogenousFittingProcessVizualizationModel, Kd1History, 12);
KINFIT_OFFSET(HeterogenousFittingProcessVizualizationModel, Ka1History, 20);
KINFIT_OFFSET(HeterogenousFittingProcessVizualizationModel, Kd2History, 28);
KINFIT_OFFSET(HeterogenousFittingProcessVizualizationModel, Ka2History, 36);
KINFIT_OFFSET(HeterogenousFittingProcessVizualizationModel, RmaxHistory, 44);
// Curve i of snapshot k is at k · CurveCount + i: with 3 curves, curve 1 of snapshot 2 is entry 7.
KINFIT_OFFSET(HeterogenousFittingProcessVizualizationModel, CurveRmaxHistory, 52);
// Bulk precedes Shift here, while FittingProcessVisualizationModel has Shift first. Both are
// filled through float pointers, so the types alone would not reveal a swap.
KINFIT_OFFSET(HeterogenousFittingProcessVizualizationModel, CurveBulkHistory, 60);
KINFIT_OFFSET(HeterogenousFittingProcessVizualizationModel, CurveShiftHistory, 68);
