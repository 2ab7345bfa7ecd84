// The page's own functions that the guide's examples call without showing them.
declare function showBanner(payload: unknown): void;
declare function askToSave(): Promise<boolean>;
declare function resume(): void;
declare function pause(): void;
declare function importFiles(paths: string[]): void;
declare function showGameMenu(x: number, y: number): void;
