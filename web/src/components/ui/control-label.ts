import { createContext, useContext } from 'react';

/**
 * The ids of the words that name and describe a control laid out beside them (a settings row's title and
 * description). A control inside takes them as its accessible name and description unless it is named itself:
 * not every accessibility tree follows a `label` element to a control that is a button with a role.
 */
export interface ControlLabel {
  labelId?: string;
  descriptionId?: string;
}

export const ControlLabelContext = createContext<ControlLabel>({});

export const useControlLabel = () => useContext(ControlLabelContext);
